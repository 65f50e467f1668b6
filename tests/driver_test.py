"""End-to-end tests of the updater's start-up: the command line and its usage
errors, the log file, timestamps, the front-end link and the exit status."""

import os
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

from update_fixtures import Scratch, read, run_program, write

USAGE = (
    "usage:\t{0} [flags] ftp host path [user password]\n"
    "\t{0} [flags] ftp-socks proxyhost proxyport host path [user password]\n"
    "\t{0} [flags] ftp-wwwproxy proxyhost host path [user password]\n"
    "\t{0} [flags] file path\n"
    "\t{0} -s dir\n"
    "\n"
    "         flags and options:\n"
    "            -i port      interface port\n"
    "            -l logfile   output to log file\n"
    "            -r dir       retrieve files to dir, but do not install\n"
    "            -s dir       show signatures of retrieved files in dir\n"
    "            -t           output with timestamps\n"
    "            -v           verbose output\n")

CONFLICT = "options 'l' and 't' cannot be specified with option 'i'\n"
TIMESTAMP = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d: "


class FrontEnd:
    """A front end listening on 127.0.0.1 that collects the frames of one
    connection."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.data = b""
        self.thread = threading.Thread(target=self._collect)
        self.thread.start()

    def _collect(self):
        try:
            connection, _ = self.listener.accept()
        except socket.timeout:
            return
        with connection:
            connection.settimeout(30)
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                self.data += chunk

    def frames(self):
        self.thread.join(60)
        self.listener.close()
        frames, at = [], 0
        while at + 8 <= len(self.data):
            kind, length = struct.unpack_from("<iI", self.data, at)
            text = self.data[at + 8:at + 8 + length]
            self.assert_zero_terminated(text, length)
            frames.append((kind, text[:-1].decode()))
            at += 8 + length
        return frames

    @staticmethod
    def assert_zero_terminated(text, length):
        if len(text) != length or not text.endswith(b"\0"):
            raise AssertionError("cut frame")


class DriverTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch("1.0")
        self.program = self.scratch.path("scanner-update")
        self.other_dir = os.path.join(self.scratch.root, "elsewhere")
        os.makedirs(self.other_dir)

    def tearDown(self):
        self.scratch.close()

    def run_updater(self, *args, program=None):
        result = run_program(program or self.program, *args, timeout=60, stdin=None,
                             cwd=self.other_dir)
        return result.returncode, result.stdout, result.stderr

    def test_usage_errors_print_the_usage_text_with_status_1(self):
        cases = [
            (),
            ("FILE", "repo"),
            ("file",),
            ("file", "repo", "extra"),
            ("ftp", "host", "path", "user"),
            ("ftp-wwwproxy", "proxy", "host"),
            ("ftp-socks", "proxy", "1080", "host", "path", "user"),
            ("nonsense", "a", "b"),
            ("-r", "dir"),
            ("-s", "dir", "-r", "out", "file", "repo"),
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = self.run_updater(*args)
                self.assertEqual((status, out, err), (1, "", USAGE.format(self.program)))
        # getopt names the fault first, then the usage text follows.
        for args in [("-x", "file", "repo"), ("file", "repo", "-i")]:
            with self.subTest(args=args):
                status, out, err = self.run_updater(*args)
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.endswith(USAGE.format(self.program)), err)
                self.assertNotEqual(err, USAGE.format(self.program))

    def test_usage_names_the_program_as_invoked(self):
        status, _, err = self.run_updater(program="../inst/scanner-update")
        self.assertEqual((status, err), (1, USAGE.format("../inst/scanner-update")))

    def test_front_end_with_log_or_timestamps_is_a_conflict(self):
        for flags in (["-i", "5000", "-t"], ["-l", "log", "-i", "5000"]):
            with self.subTest(flags=flags):
                status, out, err = self.run_updater(*flags, "ftp", "host", "path")
                self.assertEqual((status, out, err), (1, "", CONFLICT + USAGE.format(self.program)))
        self.assertFalse(os.path.exists(self.scratch.path("log")))
        # Port -1 means no front end: the same flags are accepted.
        status, out, _ = self.run_updater("-i", "-1", "-t", "file", "repo")
        self.assertEqual(status, 0)
        self.assertRegex(out, "^" + TIMESTAMP + "Getting update index\n")

    def test_signature_listing_dispatch(self):
        os.remove(self.scratch.path("current.rev"))
        error = "Error: Could not discover current revision\n"
        for args in [("-s", "dir"), ("-s", "dir", "ftp", "h"), ("-s", "dir", "-r", "out"),
                     ("-s", "dir", "file", "repo")]:
            with self.subTest(args=args):
                self.assertEqual(self.run_updater(*args), (0, error, ""))
        # -s passes the option checks together with -i and -l.
        front_end = FrontEnd()
        status, out, err = self.run_updater("-s", "dir", "-l", "sig.log", "-i",
                                            str(front_end.port))
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(front_end.frames(), [(26, "Could not discover current revision")])
        self.assertEqual(read(self.scratch.path("sig.log")), "")

    def test_log_file_lies_in_the_program_directory(self):
        write(self.scratch.path("upd.log"), "earlier line\n")
        status, out, err = self.run_updater("-l", "upd.log", "file", "repo")
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertFalse(os.path.exists(os.path.join(self.other_dir, "upd.log")))
        log = read(self.scratch.path("upd.log"))
        self.assertRegex(log, "^earlier line\n" + TIMESTAMP + "Getting update index\n" +
                         TIMESTAMP + "Error: Could not retrieve the update database: "
                         "can't open file\n$")

    def test_new_log_file_is_0644_less_the_mask(self):
        status, _, _ = self.run_updater("-l", "new.log", "file", "repo")
        self.assertEqual(status, 0)
        self.assertEqual(os.stat(self.scratch.path("new.log")).st_mode & 0o777, 0o644)
        status, out, err = self.run_updater("-l", "missing/dir/x.log", "file", "repo")
        self.assertEqual((status, out, err), (1, "", "Unable to open logfile missing/dir/x.log\n"))

    def test_front_end_that_does_not_listen(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        status, out, err = self.run_updater("-i", str(port), "file", "repo")
        self.assertEqual((status, out, err), (1, "", "Unable to connect to interface\n"))

    def test_front_end_receives_every_message_as_a_frame(self):
        write(os.path.join(self.scratch.repo, "update.rev"), "0.9 1.0 old.zip\n")
        front_end = FrontEnd()
        status, out, err = self.run_updater("-i", str(front_end.port), "file", "../repo")
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(front_end.frames(), [
            (27, "Getting update index"), (27, "Up to date"),
            (27, "Update finished.  Current version is 1.0")])

    def test_verbose_and_timestamps_on_the_console(self):
        write(os.path.join(self.scratch.repo, "update.rev"), "1.0 1.1 missing.zip 10\n")
        status, out, _ = self.run_updater("-t", "-v", "file", "../repo")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 6, out)
        for line in lines:
            self.assertRegex(line, "^" + TIMESTAMP)
        self.assertTrue(lines[2].endswith("Getting update file missing.zip (10 bytes)"), out)
        self.assertTrue(lines[3].endswith(
            "Error: Couldn't get update file missing.zip: can't open file"), out)
        # The verbose cause of the failure follows it.
        self.assertTrue(lines[4].endswith(": ../repo/missing.zip: No such file or directory"), out)
        self.assertTrue(lines[5].endswith("Update failed.  Current version is 1.0"))
        # Without -v the verbose line stays away; without -t, no timestamps.
        status, out, _ = self.run_updater("file", "../repo")
        self.assertEqual(out, "Getting update index\nInstalling 1.1\nError: Couldn't get update "
                         "file missing.zip: can't open file\nUpdate failed.  Current version "
                         "is 1.0\n")

    def test_ftp_password_is_hidden_from_the_process_list(self):
        # A server that accepts the control connection and never greets keeps
        # the updater waiting while its command line is read.
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.10", 21))
        server.listen(1)
        process = subprocess.Popen([self.program, "ftp", "127.0.0.10", "pub", "alice",
                                    "S3cret-pass"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.other_dir)
        try:
            server.settimeout(30)
            connection, _ = server.accept()
            with open("/proc/%d/cmdline" % process.pid, "rb") as f:
                words = f.read().split(b"\0")
            self.assertIn(b"alice", words)
            self.assertNotIn(b"S3cret-pass", b" ".join(words))
            connection.close()
        finally:
            process.kill()
            process.communicate(timeout=30)
            server.close()

    def test_a_bare_name_on_the_search_path_runs_in_the_program_directory(self):
        write(os.path.join(self.other_dir, "current.rev"), "5.0\n")
        write(os.path.join(self.scratch.repo, "update.rev"), "0.9 1.0 old.zip 1\n5.0 5.1 x.zip 1\n")
        env = dict(os.environ, PATH=self.scratch.inst + ":" + os.environ["PATH"])
        result = subprocess.run(["scanner-update", "-r", "out", "file", "../repo"], env=env,
                                capture_output=True, text=True, timeout=60, cwd=self.other_dir)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "Getting update index\nError: No new updates to "
                         "retrieve\n")
        # Read current.rev of the installation (1.0, not the caller's 5.0)
        # and wrote nothing into the caller's directory.
        self.assertEqual(os.listdir(self.other_dir), ["current.rev"])
        self.assertTrue(os.path.exists(self.scratch.path(".scanner-update.lock")))
        self.assertTrue(os.path.exists(self.scratch.path("out/update.rev")))


if __name__ == "__main__":
    unittest.main()
