"""The FTP password of a root update run must not show in the process list:
a poller reads the command line of every process while the viewer and the
updater log in to pyftpdlib (which refuses any other password), with the
password in a file, among the viewer's own arguments, and on the updater's
standard input. The viewer's refusals of unsafe password files start no
updater at all."""

import os
import secrets
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
from attack_fixtures import NOBODY, tree_state  # noqa: E402
from update_fixtures import (WITH_VIEWER, make_installation, read, run_program,  # noqa: E402
                             scratch_for, write)

FTP_ADDRESS = "127.0.11.50"
USER = "scanner"
FINISHED = "Update finished.  Current version is 3.1"
POLL_SECONDS = 300

# The step's update program runs while the updater (its parent) and the
# viewer (the updater's parent, when there is one) are alive: it records
# their command lines, then waits until the poller has read every process
# once more (bounded: it gives up after two minutes).
PROGRAM = """#!/bin/sh
cat /proc/$PPID/cmdline > seen-updater
parent=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status)
cat /proc/$parent/cmdline > seen-parent
touch {marker}
timeout 120 head -n 1 {gate} > /dev/null
"""


class ProcessPoller(threading.Thread):
    """Reads /proc/*/cmdline of every process, sweep after sweep, until
    stopped; keeps what concerns the password and the programs of the
    installation `directory` (other tests may run updaters meanwhile).
    Once the update program has said it runs (its updater and viewer wait
    for it), lets it go on after a complete sweep that began after both
    that and a sweep that saw the updater."""

    def __init__(self, password, directory, ignored_pids, marker, gate):
        super().__init__(daemon=True)
        self.password = password.encode()
        self.updater = os.path.join(directory, "scanner-update").encode()
        self.viewer = os.path.join(directory, "scanner-update-view").encode()
        self.ignored_pids = set(ignored_pids)
        self.marker, self.gate = marker, gate
        self.finished = threading.Event()
        self.leaks = set()  # (pid, arguments) holding the password
        self.updater_arguments = set()
        self.viewer_after_updater = set()  # the viewer's arguments once the updater ran
        self.sweeps_with_program = 0

    def run(self):
        deadline = time.monotonic() + POLL_SECONDS
        updater_seen = False
        while not self.finished.is_set() and time.monotonic() < deadline:
            # Both as this sweep begins: the sweep reads the updater and the
            # viewer while they run.
            program_ran = os.path.exists(self.marker) and updater_seen
            found = self.sweep()
            for pid, words in found:
                if self.password in b"\0".join(words) and pid not in self.ignored_pids:
                    self.leaks.add((pid, words))
                program = words[0] if words else b""
                if program == self.updater:
                    self.updater_arguments.add(words)
                elif program == self.viewer and updater_seen:
                    # This sweep began after the updater was seen running.
                    self.viewer_after_updater.add(words)
            updater_seen = updater_seen or any(words[:1] == (self.updater,) for _, words in found)
            if program_ran:
                self.sweeps_with_program += 1
                self.release_program()

    def sweep(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    words = tuple(f.read().split(b"\0")[:-1])
            except OSError:
                continue  # gone meanwhile
            found.append((int(entry), words))
        return found

    def release_program(self):
        try:
            gate = os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return  # its reader has not opened it yet (or has gone)
        try:
            os.write(gate, b"go\n")
        finally:
            os.close(gate)

    def stop(self):
        self.finished.set()
        self.join(timeout=60)
        assert not self.is_alive()


class PasswordServer(ns.Pyftpd):
    address = FTP_ADDRESS


class PasswordTest(unittest.TestCase):
    """pyftpdlib serves a one-step repository to USER with a random
    password; each run installs into a fresh installation at 3.0."""

    def setUp(self):
        self.s = scratch_for(self, "3.0")
        self.password = "pw-" + secrets.token_hex(12)
        self.marker = os.path.join(self.s.root, "program-running")
        self.gate = os.path.join(self.s.root, "gate")
        os.mkfifo(self.gate)
        self.s.add_step("3.0", "3.1", files={"plugins/a.nasl": ("new a\n", 0o644, (0, 0))},
                        program=PROGRAM.format(marker=self.marker, gate=self.gate))
        self.server = PasswordServer(self.s.root, self.s.root, USER, self.password)
        self.server.__enter__()
        self.addCleanup(self.server.stop)
        self.runs = 0

    def installation(self):
        """A fresh installation at 3.0 with the viewer beside the updater."""
        self.runs += 1
        return make_installation(os.path.join(self.s.root, "inst%d" % self.runs), "3.0",
                                 WITH_VIEWER)

    def password_file(self, name, text, mode=0o600, owner=None):
        path = os.path.join(self.s.root, name)
        write(path, text, mode, owner)
        return path

    def view_words(self, path):
        return ["scanner-update-view", "--password-file", path] + self.repository_words() + ["-"]

    @staticmethod
    def run_from(directory, words, **options):
        """Runs `words` (the first a program of the installation) there."""
        return run_program(os.path.join(directory, words[0]), *words[1:], cwd=directory,
                           timeout=180, **options)

    def watched_run(self, words, **options):
        """Runs `words` from a fresh installation (its programs named
        relative to it) while the poller watches; (installation, result,
        poller)."""
        directory = self.installation()
        if os.path.exists(self.marker):
            os.remove(self.marker)
        poller = ProcessPoller(self.password, directory, {self.server.process.pid}, self.marker,
                               self.gate)
        poller.start()
        try:
            result = self.run_from(directory, words, **options)
        finally:
            poller.stop()
        return directory, result, poller

    def assert_installed(self, directory, result, poller):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(FINISHED, result.stdout)
        self.assertEqual(read(os.path.join(directory, "current.rev")), "3.1\n")
        self.assertEqual(read(os.path.join(directory, "plugins/a.nasl")), "new a\n")
        self.assertNotIn(self.password, result.stdout + result.stderr)
        # The poller read every process while the updater ran.
        self.assertGreaterEqual(poller.sweeps_with_program, 1)
        self.assertTrue(poller.updater_arguments)
        for words in poller.updater_arguments:
            self.assertEqual(words[-2:], (USER.encode(), b"-"), words)
        with open(os.path.join(directory, "seen-updater"), "rb") as f:
            self.assertEqual(f.read().split(b"\0")[-3:-1], [USER.encode(), b"-"])

    def seen_parent(self, directory):
        with open(os.path.join(directory, "seen-parent"), "rb") as f:
            return f.read().split(b"\0")[:-1]

    def test_password_file_shows_nowhere(self):
        path = self.password_file("password", self.password + "\n")
        directory, result, poller = self.watched_run(self.view_words(path))
        self.assert_installed(directory, result, poller)
        self.assertEqual(poller.leaks, set())
        self.assertEqual(self.seen_parent(directory)[-2:], [USER.encode(), b"-"])

    def test_password_among_the_viewers_arguments_is_blanked(self):
        directory, result, poller = self.watched_run(
            ["scanner-update-view"] + self.repository_words() + [self.password])
        self.assert_installed(directory, result, poller)
        # Only the viewer's own command line, before it blanked it.
        for _, words in poller.leaks:
            self.assertEqual(words[0], os.path.join(directory, "scanner-update-view").encode())
        blanked = b"x" * len(self.password)
        self.assertEqual(self.seen_parent(directory)[-2:], [USER.encode(), blanked])
        self.assertTrue(poller.viewer_after_updater)
        for words in poller.viewer_after_updater:
            self.assertEqual(words[-1], blanked, words)

    def test_password_on_the_updaters_input_shows_nowhere(self):
        directory, result, poller = self.watched_run(
            ["scanner-update"] + self.repository_words() + ["-"],
            input=self.password + "\n")
        self.assert_installed(directory, result, poller)
        self.assertEqual(poller.leaks, set())

    def test_the_server_checks_the_password(self):
        # The same run with a wrong password fails at the login.
        path = self.password_file("password", "wrong-" + self.password + "\n")
        directory, result, _ = self.watched_run(self.view_words(path))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Error: Could not retrieve the update database: error logging in to ftp "
                      "server\n", result.stdout)
        self.assertEqual(read(os.path.join(directory, "current.rev")), "3.0\n")
        self.assertEqual(self.server.commands()[:2], ["USER " + USER, "PASS ******"])
        self.assertIn("-> 530 ", self.server.log())

    def test_unsafe_password_files_are_refused_before_the_updater_starts(self):
        line = self.password + "\n"
        good = self.password_file("good", line)
        link = os.path.join(self.s.root, "link")
        os.symlink(good, link)
        fifo = os.path.join(self.s.root, "fifo")
        os.mkfifo(fifo, 0o600)

        def must_be(path):
            return ("scanner-update-view: the password file %s must be a regular file of "
                    "yours that only you can read\n" % path)

        cases = {
            "readable by the group": self.password_file("group", line, 0o640),
            "readable by others": self.password_file("others", line, 0o604),
            "another account's file": self.password_file("theirs", line, 0o600, (NOBODY, NOBODY)),
            "fifo": fifo,
        }
        refusals = {what: (path, must_be(path)) for what, path in cases.items()}
        refusals["symbolic link to a good file"] = (
            link, "scanner-update-view: cannot open the password file %s: Too many levels of "
            "symbolic links\n" % link)
        for what, (path, message) in refusals.items():
            with self.subTest(what=what):
                directory = self.installation()
                before = tree_state(directory)
                result = self.run_from(directory, self.view_words(path))
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", message))
                self.assertEqual(tree_state(directory), before)
        # The good file itself is taken; the server saw that run's login and
        # no other before it.
        directory, result, poller = self.watched_run(self.view_words(good))
        self.assert_installed(directory, result, poller)
        self.assertEqual(self.server.commands().count("USER " + USER), 1)

    def repository_words(self):
        """The updater's repository words up to (without) the password."""
        return ["ftp", FTP_ADDRESS, "repo", USER]


if __name__ == "__main__":
    unittest.main(verbosity=2)
