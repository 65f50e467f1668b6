"""scanner-update-view --pending: the steps an install run would take now,
from the index alone, against a local repository and against vsftpd. Exit
status 0 up to date, 100 steps pending, 1 an error in the updater's words;
nothing in the installation changes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import signing_fixtures as signing  # noqa: E402
from update_fixtures import (VIEWER, WITH_VIEWER, build_tool, run_viewer,  # noqa: E402
                             scratch_for, trust)

PENDING_FTP_ADDRESS = "127.0.16.2"
# Nothing listens here.
PENDING_NOWHERE_ADDRESS = "127.0.16.9"


class PendingVsftpd(ns.Vsftpd):
    address = PENDING_FTP_ADDRESS


def tree_state(root):
    """Every path below root with its kind, mode, owner, size, time and
    contents: what a look ahead must leave as it was."""
    state = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            data = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            state[os.path.relpath(path, root)] = (info.st_mode, info.st_uid, info.st_gid,
                                                  info.st_size, info.st_mtime_ns, data)
    return state


def installation_state(installation):
    """tree_state of an installation, but for the viewer's own record of
    what it found (.scanner-update-view.state)."""
    state = tree_state(installation)
    state.pop(".scanner-update-view.state", None)
    return state


class PendingTest(ns.RepositoryTestCase):
    def setUp(self):
        super().setUp()
        shutil.copy2(build_tool(VIEWER), self.installation)
        # The look ahead's scratch directory goes here, so that the test
        # can see it removed.
        self.tmpdir = tempfile.mkdtemp(dir=self.work)

    def pending(self, *words):
        result = run_viewer(self.installation, "--pending", *words,
                            env=dict(os.environ, TMPDIR=self.tmpdir))
        return result.returncode, result.stdout, result.stderr

    def set_installed(self, revision):
        with open(os.path.join(self.installation, "current.rev"), "w") as f:
            f.write(revision + "\n")

    def repositories(self):
        """(name, repository words, server or None) for each kind tested."""
        yield "file", ["file", os.path.join(self.root, "pub")], None
        with PendingVsftpd(self.work, self.root) as vsftpd:
            yield "vsftpd", ["ftp", vsftpd.address, "pub"], vsftpd

    def expect_unchanged(self, run, *words):
        """Runs the look ahead and checks that nothing in the installation
        (but the viewer's own record of what it found), the repository or
        the scratch area changed; its result."""
        before = (installation_state(self.installation), tree_state(self.root))
        result = run(*words)
        self.assertEqual((installation_state(self.installation), tree_state(self.root)), before)
        self.assertEqual(os.listdir(self.tmpdir), [])
        return result

    def updater_error(self, *words):
        """The error line the updater itself gives for these repository
        words, and the cause line its verbose run gives under it."""
        status, output = ns.run_updater(self.installation, "-v", *words)
        lines = output.splitlines()
        errors = [at for at, line in enumerate(lines) if line.startswith("Error: ")]
        self.assertEqual(len(errors), 1, output)
        return "".join(line + "\n" for line in lines[errors[0]:errors[0] + 2])

    def test_two_steps_pending(self):
        (first, first_size), (second, second_size) = self.archives
        expected = ("Installed revision: 1.0\n"
                    "Pending: 1.0 -> 1.1  %s  %d bytes\n"
                    "Pending: 1.1 -> 1.2  %s  %d bytes\n"
                    "2 steps pending, %d bytes in total\n"
                    % (first, first_size, second, second_size, first_size + second_size))
        for name, words, server in self.repositories():
            with self.subTest(name):
                result = self.expect_unchanged(self.pending, *words)
                self.assertEqual(result, (100, expected, ""))
                if server:
                    # Only the index was fetched.
                    self.assertEqual([c for c in server.commands() if c.startswith("RETR")],
                                     ["RETR pub/update.rev"])

    def test_up_to_date(self):
        self.set_installed("1.2")
        for name, words, _ in self.repositories():
            with self.subTest(name):
                result = self.expect_unchanged(self.pending, *words)
                self.assertEqual(result, (0, "Installed revision: 1.2\nUp to date\n", ""))
        # A revision the index does not know is never updated from it: not
        # "Up to date" (view_unknown_revision_test.py shows the warning).
        self.set_installed("0.5")
        for name, words, _ in self.repositories():
            with self.subTest(name, installed="0.5"):
                status, output, errors = self.expect_unchanged(self.pending, *words)
                self.assertEqual((status, output), (1, ""))
                self.assertIn("warning: the installed revision 0.5 ", errors)

    def test_a_walk_from_the_middle_of_the_chain(self):
        self.set_installed("1.1")
        status, output, _ = self.pending("file", os.path.join(self.root, "pub"))
        self.assertEqual(status, 100)
        self.assertEqual(output.splitlines()[1:],
                         ["Pending: 1.1 -> 1.2  %s  %d bytes" % self.archives[1],
                          "1 step pending, %d bytes in total" % self.archives[1][1]])

    def test_unreachable_repository_gives_the_updaters_message(self):
        cases = [["file", os.path.join(self.work, "no-such-repository")],
                 ["ftp", PENDING_NOWHERE_ADDRESS, "pub"]]
        for words in cases:
            with self.subTest(words[0]):
                expected = self.updater_error(*words)
                # The updater's own run wrote its lock; the look ahead writes nothing.
                self.assertEqual(self.expect_unchanged(self.pending, *words), (1, expected, ""))

    def test_json_output_is_json_alone_when_the_look_ahead_fails(self):
        unreachable = ["file", os.path.join(self.work, "no-such-repository")]
        loops = os.path.join(self.work, "loops")
        shutil.copytree(os.path.join(self.root, "pub"), loops)
        with open(os.path.join(loops, "update.rev"), "a") as index:
            index.write("1.2 1.0 update-1.1.zip 10\n")
        cases = [(unreachable, self.updater_error(*unreachable)),
                 (["file", loops], "Error: Update index loops back to revision 1.0\n")]
        for words, expected in cases:
            with self.subTest(words[1]):
                status, output, errors = self.pending("--json", *words)
                self.assertEqual((status, errors), (1, expected))
                self.assertEqual(json.loads(output)["revision"], "1.0")
                # As a pipe into a JSON tool takes it.
                tool = subprocess.run([sys.executable, "-m", "json.tool"], input=output,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(tool.returncode, 0, tool.stderr)

    def test_index_that_loops(self):
        with open(os.path.join(self.root, "pub", "update.rev"), "a") as index:
            index.write("1.2 1.0 update-1.1.zip 10\n")
        for name, words, _ in self.repositories():
            with self.subTest(name):
                self.assertEqual(self.expect_unchanged(self.pending, *words),
                                 (1, "Error: Update index loops back to revision 1.0\n", ""))

    def test_installation_without_a_revision(self):
        os.remove(os.path.join(self.installation, "current.rev"))
        self.assertEqual(
            self.expect_unchanged(self.pending, "file", os.path.join(self.root, "pub")),
            (1, "Error: Could not discover current revision\n%s/current.rev: No such file or "
                "directory\n" % self.installation,
             "scanner-update-view: hint: give the installed revision with: echo REVISION > "
             "%s/current.rev\n" % self.installation))

    def test_updater_options_that_do_not_belong_are_refused(self):
        for words in (["-r", "got", "file", "x"], ["-s", "got"], ["-l", "log", "file", "x"],
                      ["-i", "5", "file", "x"]):
            with self.subTest(words=words):
                status, output, errors = self.expect_unchanged(self.pending, *words)
                self.assertEqual((status, output), (1, ""))
                self.assertIn("--pending", errors)


class SignedPendingTest(unittest.TestCase):
    """A signed installation looks ahead only through an index that one of
    its trusted keys signed and that has not expired, and fails with the
    updater's message otherwise."""

    def setUp(self):
        self.s = scratch_for(self, "1.0", WITH_VIEWER)
        public, self.secret = signing.make_key(self.s.root, "publisher")
        trust(self.s.inst, public)
        self.tmpdir = tempfile.mkdtemp(dir=self.s.root)
        self.fresh_repository()

    def fresh_repository(self):
        shutil.rmtree(self.s.repo)
        os.makedirs(self.s.repo)
        for start, end in (("1.0", "1.1"), ("1.1", "1.2")):
            self.s.add_step(start, end, options=["-e", "30"],
                            files={"plugins/%s.txt" % end: ("at %s\n" % end, 0o644, (0, 0))})
        signing.sign(self.s.repo, self.secret)

    def pending(self):
        before = installation_state(self.s.inst)
        result = run_viewer(self.s.inst, "--pending", "file", self.s.repo,
                            env=dict(os.environ, TMPDIR=self.tmpdir))
        self.assertEqual(installation_state(self.s.inst), before)
        self.assertEqual(os.listdir(self.tmpdir), [])
        return result.returncode, result.stdout, result.stderr

    def updater_error(self):
        """The updater's error line and, under it, the cause its verbose run
        gives (a path in the installation made absolute, as the viewer shows it)."""
        plain = self.s.run()[1].splitlines()
        _, output, _ = self.s.run("-v")
        lines = output.splitlines()
        errors = [at for at, line in enumerate(lines) if line.startswith("Error: ")]
        self.assertEqual(len(errors), 1, output)
        shown = lines[errors[0]] + "\n"
        after = lines[errors[0] + 1]
        if after not in plain:  # the verbose cause line
            shown += os.path.join(self.s.inst, after) + "\n"
        return shown

    def test_a_signed_index_is_walked(self):
        status, output, errors = self.pending()
        self.assertEqual((status, errors), (100, ""))
        self.assertIn("Pending: 1.0 -> 1.1  update-1.1.zip  ", output)
        self.assertIn("Pending: 1.1 -> 1.2  update-1.2.zip  ", output)

    def test_refused_indexes(self):
        def tampered():
            signing.edit_index(self.s.repo, lambda lines: [line.replace("1.1 1.2", "1.1 6.6")
                                                           for line in lines])

        def unsigned():
            os.remove(os.path.join(self.s.repo, "update.rev.minisig"))

        def expired():
            signing.edit_index(self.s.repo, lambda lines: [
                "#expires 2001-01-01T00:00:00Z" if line.startswith("#expires") else line
                for line in lines])
            signing.sign(self.s.repo, self.secret)

        for name, spoil in (("index changed after signing", tampered),
                            ("signature missing", unsigned), ("index expired", expired)):
            with self.subTest(name):
                spoil()
                status, output, errors = self.pending()
                self.assertEqual((status, errors), (1, ""))
                self.assertEqual(output, self.updater_error())
                with open(self.s.path("current.rev")) as f:
                    self.assertEqual(f.read(), "1.0\n")
                self.fresh_repository()

if __name__ == "__main__":
    unittest.main(verbosity=2)
