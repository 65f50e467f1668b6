"""What the web kinds ask of caches between them and the repository, seen in
the access log of a real nginx: the index and its signature go out with
"Cache-Control: max-age=0" (a cache revalidates them, so a newly published
step is seen at once), the archives without it (they never change under
their name, and stay cacheable). Standard library only."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signing_fixtures import make_key, sign  # noqa: E402
from update_fixtures import read, run_updater, scratch_for, trust  # noqa: E402
import web_servers as ws  # noqa: E402


class CacheLoggingNginx(ws.Nginx):
    """nginx whose access log lines end with cache=[the request's
    Cache-Control header, "-" when it has none]."""

    def __init__(self, workdir, root, ca):
        super().__init__(workdir, root, ca, os.devnull, untrusted=False)
        with open(self.conf) as f:
            conf = f.read()
        conf = conf.replace("$body_bytes_sent $remote_user'",
                            "$body_bytes_sent $remote_user cache=[$http_cache_control]'")
        with open(self.conf, "w") as f:
            f.write(conf)

    def cache_directives(self):
        """(path, Cache-Control header) of every request, in order."""
        with open(self.log_path) as f:
            return [(line.split()[3], line.rsplit("cache=[", 1)[1].rstrip("]\n"))
                    for line in f if line.strip()]


class CacheDirectiveTest(unittest.TestCase):

    def test_index_and_signature_revalidated_archives_cacheable(self):
        for kind, port in (("http", ws.HTTP_PORT), ("https", ws.HTTPS_PORT)):
            with self.subTest(kind):
                s = scratch_for(self, "3.0")
                os.chmod(s.root, 0o755)
                keys = os.path.join(s.root, "keys")
                os.makedirs(keys)
                public, secret = make_key(keys, "publisher")
                for start, end in (("3.0", "3.1"), ("3.1", "3.2")):
                    s.add_step(start, end, files={"plugins/%s.txt" % end: (end, 0o644, (0, 0))},
                               options=["-e", "30"])
                sign(s.repo, secret)
                trust(s.inst, public)
                for top, _, names in os.walk(s.repo):
                    os.chmod(top, 0o755)
                    for name in names:
                        os.chmod(os.path.join(top, name), 0o644)
                ca = ws.TestCa(s.root)
                environment = dict(os.environ, CURL_CA_BUNDLE=ca.ca_file)
                with CacheLoggingNginx(s.root, s.root, ca) as nginx:
                    result = run_updater(s.inst, kind, "%s:%d" % (ws.WEB_ADDRESS, port), "repo",
                                         env=environment, merge_errors=True)
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(read(s.path("current.rev")), "3.2\n")
                    directives = nginx.cache_directives()
                self.assertEqual(directives, [
                    ("/repo/update.rev", "max-age=0"),
                    ("/repo/update.rev.minisig", "max-age=0"),
                    ("/repo/update-3.1.zip", "-"),
                    ("/repo/update-3.2.zip", "-"),
                ])


if __name__ == "__main__":
    unittest.main()
