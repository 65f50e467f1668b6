"""The "mirrors FILE" kind end to end: a list of repositories served by
nginx, pyftpdlib and a scripted web peer on loopback. The first mirror that
delivers a usable index serves; a mirror that fails is named in a warning;
an archive that one mirror cannot give comes from another; when every mirror
fails the run ends with the messages of a single repository. Transient
failures are retried on their mirror (connections counted at the peer),
lasting ones are not. A signed index with a step without digest is refused
whole, before any step, for every kind. The viewer's metrics name each
mirror of the last run with its outcome, never with its login."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
import web_servers as ws  # noqa: E402
from attack_fixtures import installation_tree as tree  # noqa: E402
from signing_fixtures import make_key, sign  # noqa: E402
from view_metrics_test import PROMTOOL, parse_exposition  # noqa: E402

STEPS = (("1.0", "1.1"), ("1.1", "1.2"))
# This test's own loopback addresses.
WEB_ADDRESS = "127.0.22.10"
SCRIPTED_ADDRESS = "127.0.22.14"
WEB_HOST = "%s:%d" % (WEB_ADDRESS, ws.HTTP_PORT)
# Nothing listens here: connections are refused.
DEAD_HOST = "127.0.22.30:%d" % ws.HTTP_PORT
DEAD_FTP_HOST = "127.0.22.31"
SCRIPTED_HOST = "%s:%d" % (SCRIPTED_ADDRESS, ws.HTTP_PORT)
SOURCE_DIR = os.environ.get("SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..")


class Pyftpd(ns.Pyftpd):
    address = "127.0.22.3"
FUTURE = "2099-01-01T00:00:00Z"


def copy_repository(root, source, target):
    shutil.copytree(os.path.join(root, source), os.path.join(root, target))
    return os.path.join(root, target)


class MirrorsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("mirrors")
        cls.root = os.path.join(cls.shared, "webroot")
        keys = os.path.join(cls.shared, "keys")
        os.makedirs(keys)
        cls.public, secret = make_key(keys, "publisher")
        ns.make_repository(cls.root, "pub", STEPS)
        ns.add_digests(os.path.join(cls.root, "pub"), expires=FUTURE)
        sign(os.path.join(cls.root, "pub"), secret)
        # Signed, then changed: its signature no longer matches.
        tampered = copy_repository(cls.root, "pub", "tampered")
        with open(os.path.join(tampered, "update.rev"), "a") as f:
            f.write("# added after signing\n")
        # An archive with its bytes changed (same size): its digest is wrong.
        spoilt = copy_repository(cls.root, "pub", "spoilt")
        with open(os.path.join(spoilt, "update-1.2.zip"), "r+b") as f:
            f.seek(10)
            f.write(b"\xff\xff")
        # A signed index whose second step has no digest.
        ns.make_repository(cls.root, "nodigest", STEPS)
        ns.add_digests(os.path.join(cls.root, "nodigest"), skip=("update-1.2.zip",),
                       expires=FUTURE)
        sign(os.path.join(cls.root, "nodigest"), secret)
        # A mirror that has not caught up: a valid index without the last step.
        ns.make_repository(cls.root, "stale", STEPS[:1])
        for top, dirs, names in os.walk(cls.root):
            os.chmod(top, 0o755)
            for name in names:
                os.chmod(os.path.join(top, name), 0o644)
        ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, "user", "password")
        cls.nginx = ws.Nginx(cls.shared, cls.root, ca, htpasswd, address=WEB_ADDRESS,
                             untrusted=False).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.shared)

    def setUp(self):
        self.work = ns.scratch_dir("mirrors_run")
        self.addCleanup(shutil.rmtree, self.work)
        self.installation = uf.make_installation(os.path.join(self.work, "installation"), "1.0",
                                                 tools=uf.WITH_VIEWER)
        self.list = os.path.join(self.work, "mirrors.list")
        self.log_start = len(self.nginx.requests())

    def mirrors(self, *lines, mode=0o600):
        """Writes the mirror list (tiny retry waits unless it sets its own)."""
        text = "".join(line + "\n" for line in lines)
        if "retry-delay" not in text:
            text = "retry-delay 0.001\n" + text
        uf.write(self.list, "# the mirrors of this test\n" + text, mode)

    def run_updater(self, *words):
        return ns.run_updater(self.installation, *words)

    def paths_requested(self):
        return [request[3] for request in self.nginx.requests()[self.log_start:]]

    def signed(self):
        uf.trust(self.installation, self.public)

    def warning(self, name, text):
        return "Warning: Mirror %s failed: %s\n" % (name, text)

    def test_first_mirror_down_the_second_serves(self):
        self.mirrors("http %s pub" % DEAD_HOST, "http %s pub" % WEB_HOST)
        status, output = self.run_updater("mirrors", self.list)
        ns.check_installed(self, self.installation, status, output)
        self.assertIn(self.warning("http %s pub" % DEAD_HOST, "Could not retrieve the update "
                                   "database: couldn't connect to host"), output)
        self.assertEqual(output.count("Warning:"), 1, output)

    def test_tampered_index_in_a_signed_installation_is_passed_over(self):
        self.signed()
        self.mirrors("http %s tampered" % WEB_HOST, "http %s pub" % WEB_HOST)
        status, output = self.run_updater("mirrors", self.list)
        ns.check_installed(self, self.installation, status, output)
        self.assertIn(self.warning("http %s tampered" % WEB_HOST, "Index signature "
                                   "update.rev.minisig is not valid for update.rev"), output)
        self.assertNotIn("Error:", output)
        self.assertEqual(uf.read(os.path.join(self.installation, "update.rev")),
                         uf.read(os.path.join(self.root, "pub", "update.rev")))

    def test_an_archive_refused_on_one_mirror_comes_from_the_next(self):
        self.signed()
        self.mirrors("http %s spoilt" % WEB_HOST, "http %s pub" % WEB_HOST)
        status, output = self.run_updater("mirrors", self.list)
        ns.check_installed(self, self.installation, status, output)
        self.assertIn(self.warning("http %s spoilt" % WEB_HOST, "Update file update-1.2.zip "
                                   "does not match its digest in update.rev"), output)
        # The index's mirror first for every archive, the next one only
        # for the archive it spoilt.
        self.assertEqual([p for p in self.paths_requested() if p.endswith(".zip")],
                         ["/spoilt/update-1.1.zip", "/spoilt/update-1.2.zip",
                          "/pub/update-1.2.zip"])

    def test_every_mirror_down_ends_as_a_single_repository_does(self):
        before = tree(self.installation)
        single_status, single = self.run_updater("http", DEAD_HOST, "pub")
        # A single repository leaves the index it could not fetch empty.
        self.assertEqual(set(tree(self.installation)) - set(before), {"update.rev"})
        before = tree(self.installation)
        self.mirrors("http %s pub" % DEAD_HOST, "ftp %s pub" % DEAD_FTP_HOST)
        status, output = self.run_updater("mirrors", self.list)
        self.assertEqual(status, single_status)
        self.assertEqual(output, "Getting update index\n"
                         + self.warning("http %s pub" % DEAD_HOST, "Could not retrieve the "
                                        "update database: couldn't connect to host")
                         + self.warning("ftp %s pub" % DEAD_FTP_HOST, "Could not retrieve the update "
                                        "database: connection failed")
                         + "Error: Could not retrieve the update database: connection failed\n")
        self.assertEqual(single, "Getting update index\nError: Could not retrieve the update "
                         "database: couldn't connect to host\n")
        self.assertEqual(tree(self.installation), before)

    def test_signed_step_without_digest_refuses_the_index_before_any_step(self):
        self.signed()
        before = tree(self.installation)
        message = "Error: Step 1.1 -> 1.2 of the signed update index has no archive digest\n"
        for words in (("http", WEB_HOST, "nodigest"), ("file", os.path.join(self.root,
                                                                            "nodigest"))):
            with self.subTest(kind=words[0]):
                status, output = self.run_updater(*words)
                self.assertEqual(output, "Getting update index\n" + message
                                 + "Update failed.  Current version is 1.0\n")
                self.assertEqual(tree(self.installation), before)
        self.assertNotIn("/nodigest/update-1.1.zip", self.paths_requested())
        with self.subTest(kind="mirrors"):
            self.mirrors("http %s nodigest" % WEB_HOST, "http %s pub" % WEB_HOST)
            status, output = self.run_updater("mirrors", self.list)
            ns.check_installed(self, self.installation, status, output)
            self.assertIn(self.warning("http %s nodigest" % WEB_HOST, message[7:-1]), output)

    def test_viewer_pending_takes_the_mirrors_kind(self):
        self.mirrors("http %s pub" % DEAD_HOST, "http %s pub" % WEB_HOST)
        result = uf.run_viewer(self.installation, "--pending", "mirrors", self.list)
        self.assertEqual(result.returncode, 100, result.stdout + result.stderr)
        self.assertIn("Pending: 1.0 -> 1.1", result.stdout)
        self.assertIn("Pending: 1.1 -> 1.2", result.stdout)
        result = uf.run_viewer(self.installation, "mirrors", self.list)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Warning: Mirror http %s pub failed" % DEAD_HOST, result.stdout)
        self.assertEqual(uf.read(os.path.join(self.installation, "current.rev")), "1.2\n")

    def test_a_stale_mirror_listed_first_does_not_hold_the_host_back(self):
        stale, fresh = "http %s stale" % WEB_HOST, "http %s pub" % WEB_HOST
        behind = ("Warning: Mirror %s is behind: its index ends at 1.1; %s reaches 1.2\n"
                  % (stale, fresh))
        self.mirrors(stale, fresh)
        status, output = self.run_updater("mirrors", self.list)
        ns.check_installed(self, self.installation, status, output)
        self.assertIn(behind, output)
        self.assertEqual(uf.read(os.path.join(self.installation, "update.rev")),
                         uf.read(os.path.join(self.root, "pub", "update.rev")))
        # Every archive from the mirror that leads furthest.
        self.assertEqual([p for p in self.paths_requested() if p.endswith(".zip")],
                         ["/pub/update-1.1.zip", "/pub/update-1.2.zip"])
        # The viewer's quiet run (the service's) names the stale mirror too.
        uf.write(os.path.join(self.installation, "current.rev"), "1.0\n")
        run = uf.run_viewer(self.installation, "--quiet", "mirrors", self.list)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, behind, ""))
        self.assertEqual(uf.read(os.path.join(self.installation, "current.rev")), "1.2\n")
        # Equal mirrors: the first listed serves, no warning.
        uf.write(os.path.join(self.installation, "current.rev"), "1.1\n")
        self.log_start = len(self.nginx.requests())
        self.mirrors(fresh, "http %s spoilt" % WEB_HOST)
        status, output = self.run_updater("mirrors", self.list)
        self.assertEqual(status, 0, output)
        self.assertNotIn("Warning", output)
        self.assertEqual([p for p in self.paths_requested() if p.endswith(".zip")],
                         ["/pub/update-1.2.zip"])

    def test_a_mirror_down_after_the_one_that_serves_leaves_its_index(self):
        # Every mirror's index is fetched; the one that failed last must not
        # leave the run walking what its failed fetch left.
        self.mirrors("http %s pub" % WEB_HOST, "http %s pub" % DEAD_HOST)
        status, output = self.run_updater("mirrors", self.list)
        ns.check_installed(self, self.installation, status, output)
        self.assertIn(self.warning("http %s pub" % DEAD_HOST, "Could not retrieve the update "
                                   "database: couldn't connect to host"), output)
        self.assertEqual(uf.read(os.path.join(self.installation, "update.rev")),
                         uf.read(os.path.join(self.root, "pub", "update.rev")))

    def test_the_metrics_tell_each_mirror_of_the_last_run_without_its_login(self):
        dead, served = "http %s pub" % DEAD_HOST, "http %s pub" % WEB_HOST
        quoted = 'file /nonexistent/"q"\\x'
        self.mirrors(dead, "ftp %s pub fleetuser -" % DEAD_FTP_HOST, "secret-word",
                     "ftp %s priv keeper hunter2pass" % DEAD_FTP_HOST, quoted, served)
        metrics = os.path.join(self.work, "collector", "scanner-update.prom")
        os.makedirs(os.path.dirname(metrics))
        run = uf.run_viewer(self.installation, "--quiet", "--metrics", metrics, "mirrors",
                            self.list)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        expected = [(dead, 0), ("ftp %s pub" % DEAD_FTP_HOST, 0),
                    ("ftp %s priv" % DEAD_FTP_HOST, 0), (quoted, 0), (served, 1)]
        state = uf.read(os.path.join(self.installation, ".scanner-update-view.state"))
        for text in (uf.read(metrics), state, run.stdout + run.stderr):
            for secret in ("fleetuser", "secret-word", "keeper", "hunter2pass"):
                self.assertNotIn(secret, text)
        self.assertEqual(self.mirror_samples(metrics), {
            ("mirror", '"%s"' % name.replace("\\", "\\\\").replace('"', '\\"')): up
            for name, up in expected})
        facts = json.loads(uf.run_viewer(self.installation, "--status", "--json").stdout)
        self.assertEqual(facts["mirrors"], [name for name, _ in expected])
        self.assertEqual(facts["failed_mirrors"], [name for name, up in expected if not up])
        status = uf.run_viewer(self.installation, "--status").stdout
        self.assertIn("Mirrors (last run): 1 served, 4 failed: %s\n"
                      % ", ".join(name for name, up in expected if not up), status)

        # --prune rewrites the metrics of the last run: the series stay.
        before = self.mirror_samples(metrics)
        pruned = uf.run_viewer(self.installation, "--prune", "--keep-backups", "1")
        self.assertEqual(pruned.returncode, 0, pruned.stdout + pruned.stderr)
        self.assertIn("Removed backup/1.0", pruned.stdout)
        self.assertEqual(self.mirror_samples(metrics), before)

        # A tampered index is a failure of its mirror; the series are those
        # of the last run's list alone.
        self.signed()
        uf.write(os.path.join(self.installation, "current.rev"), "1.0\n")
        tampered = "http %s tampered" % WEB_HOST
        self.mirrors(tampered, served)
        run = uf.run_viewer(self.installation, "--quiet", "--metrics", metrics, "mirrors",
                            self.list)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.mirror_samples(metrics),
                         {("mirror", '"%s"' % tampered): 0, ("mirror", '"%s"' % served): 1})
        # A run without a mirror list has none.
        uf.write(os.path.join(self.installation, "current.rev"), "1.0\n")
        run = uf.run_viewer(self.installation, "--quiet", "--metrics", metrics, "http", WEB_HOST,
                            "pub")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.mirror_samples(metrics), {})

    def mirror_samples(self, metrics):
        """The scanner_update_mirror_up samples of the metrics file (checked
        whole as the text format): {(label, quoted value): value}."""
        text = uf.read(metrics)
        if PROMTOOL:
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                                     capture_output=True, timeout=60)
            self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), text)
        samples = parse_exposition(self, text)
        return {labels[0]: value for (name, labels), value in samples.items()
                if name == "scanner_update_mirror_up"}

    def test_the_documented_mirror_list_example_is_accepted(self):
        documents = [os.path.join(SOURCE_DIR, "README.md")] + sorted(
            glob.glob(os.path.join(SOURCE_DIR, "doc", "*.md")))
        examples = []
        for document in documents:
            examples += re.findall(r"```mirrors\n(.*?)```", uf.read(document), re.S)
        self.assertTrue(examples, "no mirror list example in the guides")
        for example in examples:
            settings = [line for line in example.splitlines()
                        if line.split()[:1] in (["retries"], ["retry-delay"])]
            self.assertTrue(settings, example)
            with self.subTest(example=settings):
                uf.write(os.path.join(self.installation, "current.rev"), "1.0\n")
                self.mirrors(*settings, "http %s pub" % WEB_HOST)
                status, output = self.run_updater("-v", "mirrors", self.list)
                ns.check_installed(self, self.installation, status, output)

    def test_unusable_mirror_lists_are_refused(self):
        cases = {
            "readable by others": (["http %s pub" % WEB_HOST], 0o644,
                                   "must be a regular file of yours that only you can read"),
            "a mirrors line": (["mirrors %s" % self.list], 0o600, "line 3: not a repository"),
            "no repository": (["retries 1"], 0o600, "it lists no repository"),
            "bad retries": (["retries many", "http %s pub" % WEB_HOST], 0o600,
                            "line 3: retries takes a whole number from 0 to 10"),
            "password line missing": (["ftp %s pub user -" % WEB_HOST], 0o600,
                                      "the password line after \"-\" is missing"),
        }
        before = tree(self.installation)
        for what, (lines, mode, cause) in cases.items():
            with self.subTest(what=what):
                if os.path.exists(self.list):
                    os.unlink(self.list)
                self.mirrors(*lines, mode=mode)
                status, output = self.run_updater("-v", "mirrors", self.list)
                self.assertEqual(status, 1)
                self.assertTrue(output.startswith("Error: Could not reach update repository: "
                                                  "unusable mirror list\n"), output)
                self.assertIn(cause, output)
                self.assertEqual(tree(self.installation), before)


class RetriesEndToEnd(unittest.TestCase):
    """A one-mirror list against peers that fail in one way each: the
    connections (web) or retrievals (FTP) counted at the peer."""

    def setUp(self):
        self.work = ns.scratch_dir("mirrors_retry")
        self.addCleanup(shutil.rmtree, self.work)
        self.installation = ns.make_installation(os.path.join(self.work, "installation"))
        self.list = os.path.join(self.work, "mirrors.list")

    def run_with(self, repository_line, retries=2):
        uf.write(self.list, "retries %d\nretry-delay 0.001\n%s\n" % (retries, repository_line),
                 0o600)
        return ns.run_updater(self.installation, "mirrors", self.list)

    def test_web_failures_retried_or_not(self):
        def status_line(code):
            return ("HTTP/1.1 %d Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    % code).encode()

        cut = (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
               b"1.0 1.1 u")
        cases = {
            # what the peer answers: (bytes, attempts expected, error text)
            "503": (status_line(503), 3, "server error"),
            "500": (status_line(500), 3, "server error"),
            "429": (status_line(429), 3, "request refused"),
            "408": (status_line(408), 3, "request refused"),
            "cut body": (cut, 3, "file cut short"),
            "404": (status_line(404), 1, "file not found"),
            "403": (status_line(403), 1, "access denied"),
            "400": (status_line(400), 1, "request refused"),
        }
        for what, (answer, attempts, text) in cases.items():
            with self.subTest(what=what):
                with ws.ScriptedWebPeer(lambda path: (answer, False), SCRIPTED_ADDRESS) as peer:
                    status, output = self.run_with("http %s pub" % SCRIPTED_HOST)
                self.assertEqual(peer.paths, ["/pub/update.rev"] * attempts)
                self.assertTrue(output.endswith("Error: Could not retrieve the update "
                                                "database: %s\n" % text), output)
        with self.subTest(what="no retries asked"):
            with ws.ScriptedWebPeer(lambda path: (status_line(503), False), SCRIPTED_ADDRESS) as peer:
                self.run_with("http %s pub" % SCRIPTED_HOST, retries=0)
            self.assertEqual(len(peer.paths), 1)

    def test_each_wait_is_announced_without_credentials_also_under_quiet(self):
        uf.make_installation(self.installation, "1.0", tools=uf.WITH_VIEWER)
        uf.write(self.list, "retries 3   # a comment\nretry-delay 0.001 # seconds\n"
                 "ftp %s pub scanner -\nsecret-word\n" % DEAD_FTP_HOST, 0o600)
        run = uf.run_viewer(self.installation, "--quiet", "mirrors", self.list)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        output = run.stdout + run.stderr
        announced = re.findall(r"(?m)^Warning: Retrying ftp %s pub in ([0-9.]+) s: (.+)$"
                               % re.escape(DEAD_FTP_HOST), output)
        self.assertEqual(len(announced), 3, output)
        for seconds, cause in announced:
            self.assertLess(float(seconds), 1.0)
            self.assertEqual(cause, "connection failed")
        self.assertNotIn("secret-word", output)

    def test_ftp_permanent_reply_is_not_retried(self):
        root = os.path.join(self.work, "ftproot")
        ns.make_repository(root, "pub", STEPS)
        with Pyftpd(self.work, root) as server:
            status, output = self.run_with("ftp %s missing" % Pyftpd.address)
            retrievals = [c for c in server.commands() if c.startswith("RETR")]
        self.assertEqual(retrievals, ["RETR missing/update.rev"])
        self.assertIn("Error: Could not retrieve the update database: error retrieving file",
                      output)


if __name__ == "__main__":
    unittest.main()
