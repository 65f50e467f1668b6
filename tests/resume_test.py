"""Resumed downloads end to end. When the index gives an archive's digest, a
download cut by a transient failure is kept in tmp/ under a name bound to
that digest, and the next attempt continues it: over FTP with REST (vsftpd),
over http and https with a Range request (nginx), on another mirror after a
scripted peer cut the archive at an exact offset. A server that ignores
Range is read from the start; a kept part altered on disk is discarded and
the archive fetched again; without a digest nothing is kept. A kept part
that is no regular file of the installation's owner with one name is refused;
a continuation answered with the whole file installs a signed step; a killed
continuation keeps the kept bytes; --prune removes every part of a cut
download. Each run ends with the tree an uninterrupted install gives."""

import hashlib
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
import signing_fixtures as sf  # noqa: E402
import web_servers as ws  # noqa: E402
from attack_fixtures import NOBODY  # noqa: E402
from attack_fixtures import installation_tree as tree  # noqa: E402

STEPS = (("1.0", "1.1"), ("1.1", "1.2"))
ARCHIVE = "update-1.1.zip"
# This test's own loopback addresses.
WEB_ADDRESS = "127.0.23.10"
SCRIPTED_ADDRESS = "127.0.23.14"
HTTP_HOST = "%s:%d" % (WEB_ADDRESS, ws.HTTP_PORT)
HTTPS_HOST = "%s:%d" % (WEB_ADDRESS, ws.HTTPS_PORT)
SCRIPTED_HOST = "%s:%d" % (SCRIPTED_ADDRESS, ws.HTTP_PORT)


class Vsftpd(ns.Vsftpd):
    address = "127.0.23.2"


def digest_of(data):
    return hashlib.sha256(data).hexdigest()


class ResumeEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("resume")
        cls.root = os.path.join(cls.shared, "root")
        for name, with_digests in (("pub", True), ("plain", False), ("signed", True)):
            ns.make_repository(cls.root, name, STEPS)
            if with_digests:
                ns.add_digests(os.path.join(cls.root, name),
                               expires="2099-01-01T00:00:00Z" if name == "signed" else None)
        cls.public, secret = sf.make_key(cls.shared, "resume")
        sf.sign(os.path.join(cls.root, "signed"), secret)
        for top, dirs, names in os.walk(cls.root):
            os.chmod(top, 0o755)
            for name in names:
                os.chmod(os.path.join(top, name), 0o644)
        with open(os.path.join(cls.root, "pub", ARCHIVE), "rb") as f:
            cls.archive = f.read()
        cls.kept_name = digest_of(cls.archive) + "%kept"
        cls.ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, "user", "password")
        cls.nginx = ws.Nginx(cls.shared, cls.root, cls.ca, htpasswd, address=WEB_ADDRESS,
                             untrusted=False).__enter__()
        # What an uninterrupted install gives (over the network: a directory
        # source gives update.rev another mode).
        reference = ns.make_installation(os.path.join(cls.shared, "reference"))
        status, output = ns.run_updater(reference, "http", HTTP_HOST, "pub")
        assert status == 0 and "Update finished" in output, output
        cls.reference = tree(reference)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.shared)

    def setUp(self):
        self.work = ns.scratch_dir("resume_run")
        self.addCleanup(shutil.rmtree, self.work)
        self.installation = ns.make_installation(os.path.join(self.work, "installation"))
        self.log_start = len(self.nginx.requests())

    def kept_path(self):
        return os.path.join(self.installation, "tmp", self.kept_name)

    def keep(self, data):
        os.makedirs(os.path.dirname(self.kept_path()), exist_ok=True)
        with open(self.kept_path(), "wb") as f:
            f.write(data)

    def run_updater(self, *words):
        environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        environment["CURL_CA_BUNDLE"] = self.ca.ca_file
        return ns.run_updater(self.installation, "-v", *words, env=environment)

    def check_installed(self, status, output):
        ns.check_installed(self, self.installation, status, output)
        self.assertEqual(tree(self.installation), self.reference)
        self.assertFalse(os.path.exists(self.kept_path()))

    def archive_requests(self):
        return [(request[3], request[4]) for request in self.nginx.requests()[self.log_start:]
                if request[3].endswith(ARCHIVE)]

    def test_a_kept_part_is_continued_over_every_network_kind(self):
        size = len(self.archive)
        offsets = {"nothing kept": 0, "one byte": 1, "mid-block": 6000, "all but the last byte":
                   size - 1}
        for kind in ("http", "https", "ftp"):
            for what, offset in offsets.items():
                with self.subTest(kind=kind, cut=what):
                    self.setUp()
                    self.keep(self.archive[:offset])
                    if kind == "ftp":
                        with Vsftpd(self.work, self.root) as vsftpd:
                            status, output = self.run_updater("ftp", Vsftpd.address, "pub")
                            commands = vsftpd.commands()
                        rest = [c for c in commands if c.startswith("REST")]
                        self.assertEqual(rest, ["REST %d" % offset] if offset else [])
                    else:
                        host = HTTPS_HOST if kind == "https" else HTTP_HOST
                        status, output = self.run_updater(kind, host, "pub")
                        self.assertEqual(self.archive_requests(),
                                         [("/pub/" + ARCHIVE, "206" if offset else "200")])
                    self.check_installed(status, output)
                    if offset:
                        self.assertIn("Continuing update file %s from byte %d" % (ARCHIVE, offset),
                                      output)

    def test_a_kept_part_altered_on_disk_is_discarded_and_fetched_again(self):
        part = bytearray(self.archive[:6000])
        part[100] ^= 0xff
        self.keep(bytes(part))
        status, output = self.run_updater("http", HTTP_HOST, "pub")
        self.check_installed(status, output)
        self.assertIn("Update file %s continued from byte 6000 does not match its digest: "
                      "fetching it whole" % ARCHIVE, output)
        self.assertEqual(self.archive_requests(),
                         [("/pub/" + ARCHIVE, "206"), ("/pub/" + ARCHIVE, "200")])

    def serve_whole_files(self, cut_at=None):
        """A scripted peer that answers every request with the whole file
        (200, whatever Range asked), or cuts ARCHIVE after `cut_at` bytes."""
        def answer(path):
            with open(os.path.join(self.root, path.lstrip("/")), "rb") as f:
                data = f.read()
            head = ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                    % len(data)).encode()
            if cut_at is not None and path.endswith(ARCHIVE):
                data = data[:cut_at]
            return head + data, False
        return ws.ScriptedWebPeer(answer, SCRIPTED_ADDRESS)

    def test_a_server_that_ignores_range_is_read_from_the_start(self):
        self.keep(self.archive[:6000])
        with self.serve_whole_files() as peer:
            status, output = self.run_updater("http", SCRIPTED_HOST, "pub")
        self.check_installed(status, output)
        self.assertNotIn("does not match its digest", output)
        self.assertEqual(peer.paths.count("/pub/" + ARCHIVE), 1)

    def test_an_archive_cut_on_one_mirror_is_continued_on_the_next(self):
        mirrors = os.path.join(self.work, "mirrors.list")
        uf.write(mirrors, "retries 0\nhttp %s pub\nhttp %s pub\n" % (SCRIPTED_HOST, HTTP_HOST),
                 0o600)
        with self.serve_whole_files(cut_at=5000):
            status, output = self.run_updater("mirrors", mirrors)
        self.check_installed(status, output)
        self.assertIn("Warning: Mirror http %s pub failed: Couldn't get update file %s: file cut "
                      "short" % (SCRIPTED_HOST, ARCHIVE), output)
        self.assertIn("Continuing update file %s from byte 5000" % ARCHIVE, output)
        self.assertEqual(self.archive_requests(), [("/pub/" + ARCHIVE, "206")])

    def test_a_cut_download_is_kept_only_with_a_digest(self):
        for repository, kept in (("pub", True), ("plain", False)):
            with self.subTest(repository=repository):
                self.setUp()
                with self.serve_whole_files(cut_at=5000):
                    status, output = self.run_updater("http", SCRIPTED_HOST, repository)
                self.assertIn("Error: Couldn't get update file %s: file cut short" % ARCHIVE,
                              output)
                tmp = os.path.join(self.installation, "tmp")
                names = [n for n in os.listdir(tmp) if n.endswith("%kept")]
                self.assertEqual(names, [self.kept_name] if kept else [])
                if kept:
                    with open(self.kept_path(), "rb") as f:
                        self.assertEqual(f.read(), self.archive[:5000])
                    # The next run continues it.
                    status, output = self.run_updater("http", HTTP_HOST, repository)
                    self.check_installed(status, output)
                    self.assertEqual(self.archive_requests(),
                                     [("/%s/%s" % (repository, ARCHIVE), "206")])


    # A kept part is taken only when it is a regular file of the
    # installation's owner with no other name; a continuation answered with
    # the whole file installs a signed step; a continuation cut by a kill
    # keeps the kept bytes; --prune removes every part of a cut download.

    def test_unsafe_kept_parts_are_refused(self):
        def fifo(path):
            os.mkfifo(path)

        def foreign(path):
            self.keep(self.archive[:6000])
            os.chown(path, NOBODY, NOBODY)

        def linked(path):
            self.keep(self.archive[:6000])
            os.link(path, os.path.join(self.work, "other-name"))

        def symlink(path):
            target = os.path.join(self.work, "elsewhere")
            with open(target, "wb") as f:
                f.write(self.archive[:6000])
            os.symlink(target, path)

        cases = [("a FIFO", fifo, "not a regular file"),
                 ("a symbolic link", symlink, os.strerror(40)),
                 ("another name", linked, "it has other links")]
        if os.geteuid() == 0:
            cases.append(("another account's", foreign, "owned by another account"))
        for what, make, why in cases:
            with self.subTest(part=what):
                self.setUp()
                os.makedirs(os.path.dirname(self.kept_path()), exist_ok=True)
                make(self.kept_path())
                status, output = self.run_updater("http", HTTP_HOST, "pub")
                self.check_installed(status, output)
                self.assertIn("Kept part tmp/%s not continued: %s" % (self.kept_name, why), output)
                self.assertNotIn("Continuing update file", output)
                self.assertEqual(self.archive_requests(), [("/pub/" + ARCHIVE, "200")])

    def check_signed_installed(self, status, output):
        ns.check_installed(self, self.installation, status, output)
        self.assertFalse(os.path.exists(self.kept_path()))

    def run_signed(self, *words):
        uf.trust(self.installation, self.public)
        return self.run_updater(*words)

    def test_a_continuation_answered_with_the_whole_file_installs_a_signed_step(self):
        self.keep(self.archive[:6000])
        with self.serve_whole_files() as peer:
            status, output = self.run_signed("http", SCRIPTED_HOST, "signed")
        self.check_signed_installed(status, output)
        self.assertNotIn("larger than its signed size", output)
        self.assertEqual(peer.paths.count("/signed/" + ARCHIVE), 1)

    def test_a_rest_followed_by_the_whole_file_installs_a_signed_step(self):
        self.keep(self.archive[:6000])
        server = ns.Pyftpd(self.work, self.root, rest_ignored=True)
        server.address = "127.0.23.3"
        with server:
            status, output = self.run_signed("ftp", server.address, "signed")
            commands = server.commands()
        self.check_signed_installed(status, output)
        self.assertNotIn("larger than its signed size", output)
        self.assertIn("REST 6000", commands)
        self.assertIn("Update file %s continued from byte 6000 came whole: fetching it from the "
                      "start" % ARCHIVE, output)

    def test_a_killed_continuation_keeps_the_kept_bytes(self):
        self.keep(self.archive[:6000])
        asked = threading.Event()

        def answer(path):
            with open(os.path.join(self.root, path.lstrip("/")), "rb") as f:
                data = f.read()
            if not path.endswith(ARCHIVE):
                head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data)
                return head.encode() + data, False
            asked.set()
            head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 6000-%d/%d\r\n"
                    "Content-Length: %d\r\n\r\n" % (len(data) - 1, len(data), len(data) - 6000))
            # A few bytes of the rest, then silence until the client is gone.
            return head.encode() + data[6000:6100], True

        with ws.ScriptedWebPeer(answer, SCRIPTED_ADDRESS):
            run = subprocess.Popen([os.path.join(self.installation, "scanner-update"), "-v",
                                    "http", SCRIPTED_HOST, "pub"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(asked.wait(60))
            finally:
                run.kill()
                run.wait(timeout=60)
        with open(self.kept_path(), "rb") as f:
            self.assertEqual(f.read(), self.archive[:6000])
        # The next run continues it.
        status, output = self.run_updater("http", HTTP_HOST, "pub")
        self.check_installed(status, output)
        self.assertEqual(self.archive_requests(), [("/pub/" + ARCHIVE, "206")])

    def test_prune_removes_every_part_of_a_cut_download(self):
        shutil.copy2(uf.build_tool(uf.VIEWER), self.installation)
        self.keep(self.archive[:6000])
        os.makedirs(os.path.join(self.installation, "tmp", "1.1"))
        with open(os.path.join(self.installation, "tmp", "1.1", "update.zip"), "wb") as f:
            f.write(self.archive[:7000])
        run = uf.run_viewer(self.installation, "--prune")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertFalse(os.path.exists(self.kept_path()))
        self.assertFalse(os.path.exists(os.path.join(self.installation, "tmp", "1.1")))


if __name__ == "__main__":
    unittest.main()
