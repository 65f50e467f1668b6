"""scanner-update-view --rollback: an installation brought from 1.0 to 1.3
by the real updater (files replaced and added, a database merge in every
step) is rolled back one step at a time; after each rollback the tree
(contents, modes, owners) and the database equal those of a plain install
to that revision, and an update afterwards equals a fresh install. Also the
dry run, the refusals (each leaving the tree as it was) and rollbacks killed
at fixed points (strace fault injection) and run again."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rollback_fixtures import STEPS, Installation, plain_installs, tree  # noqa: E402
from update_fixtures import RUN_TIMEOUT, VIEWER, WITH_VIEWER, scratch_for, write  # noqa: E402


class RollbackTest(unittest.TestCase):
    plain = {}

    @classmethod
    def setUpClass(cls):
        cls.plain = plain_installs()

    def installation(self, last="1.3"):
        installation = Installation(last)
        self.addCleanup(installation.close)
        return installation

    def updated(self):
        installation = self.installation()
        installation.update()
        self.assertEqual(installation.installed(), "1.3")
        return installation

    def assert_like_plain_install(self, installation, revision):
        self.assertEqual(installation.installed(), revision)
        expected_tree, expected_database = self.plain[revision]
        actual = tree(installation.inst)
        self.assertEqual(sorted(actual), sorted(expected_tree))
        for path in expected_tree:
            self.assertEqual(actual[path], expected_tree[path], path)
        self.assertEqual(installation.database(), expected_database)

    def test_three_rollbacks_then_an_update_again(self):
        installation = self.updated()
        self.assert_like_plain_install(installation, "1.3")
        for step in reversed(STEPS):
            start, end, files, _, program = step
            with self.subTest(rollback_to=start):
                run = installation.view("--rollback")
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "")
                lines = run.stdout.splitlines()
                self.assertEqual(lines[0], "Rolling back the step %s -> %s (update-%s.zip) "
                                 "from backup/%s" % (start, end, end, start))
                self.assertEqual(lines[-1], "Current version is %s" % start)
                self.assertIn("Restored vulndata.idx", lines)
                self.assertIn("Restored vulndata.dat", lines)
                note = [line for line in lines if "cannot be undone" in line]
                self.assertEqual(len(note), 1, lines)
                self.assertEqual(program is not None, "update program of %s ran" % end in note[0])
                self.assert_like_plain_install(installation, start)
        # Nothing is left to roll back.
        before = tree(installation.inst)
        run = installation.view("--rollback")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "Error: No complete backup record leads to revision 1.0: "
                         "nothing to roll back\n")
        self.assertEqual(tree(installation.inst), before)
        # An update afterwards reaches 1.3 as a fresh install does.
        installation.update()
        self.assert_like_plain_install(installation, "1.3")

    def test_what_each_rollback_restores_and_removes(self):
        installation = self.updated()
        run = installation.view("--rollback")
        self.assertEqual(run.returncode, 0, run.stdout)
        lines = run.stdout.splitlines()
        self.assertEqual(sorted(line for line in lines if line.startswith("Restored ")),
                         ["Restored bin/tool", "Restored linux", "Restored plugins/deep/er/two.nasl",
                          "Restored vulndata.dat", "Restored vulndata.idx"])
        self.assertEqual(sorted(line for line in lines if line.startswith("Removed ")),
                         ["Removed db-1.3.vdb", "Removed plugins/three.nasl"])

    def test_dry_run_shows_the_same_and_changes_nothing(self):
        installation = self.updated()
        before = tree(installation.inst)
        dry = installation.view("--rollback", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stdout)
        self.assertEqual(tree(installation.inst), before)
        lines = dry.stdout.splitlines()
        self.assertEqual(lines[0], "Would roll back the step 1.2 -> 1.3 (update-1.3.zip) "
                         "from backup/1.2")
        self.assertEqual(lines[-1], "Dry run: nothing changed; the current version would be 1.2")
        real = installation.view("--rollback")
        done = real.stdout.splitlines()
        self.assertEqual(sorted(line.replace("Would restore", "Restored")
                                .replace("Would remove", "Removed")
                                for line in lines if line.startswith(("Would restore", "Would remove"))),
                         sorted(line for line in done if line.startswith(("Restored", "Removed"))))

    def refused(self, installation, expected, *words):
        """Runs a rollback that must be refused with `expected` in its
        output, and checks that nothing changed."""
        before = tree(installation.inst)
        outside_before = tree(installation.root)
        run = installation.view("--rollback", *words)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn(expected, run.stdout)
        self.assertEqual(tree(installation.inst), before)
        self.assertEqual(tree(installation.root), outside_before)

    def test_refusals_change_nothing(self):
        installation = self.updated()
        record = installation.path("backup/1.2/%backup-record")
        with open(record) as f:
            whole = f.read()

        with self.subTest("an update is running"):
            with open(installation.path(".scanner-update.lock"), "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                self.refused(installation, "Error: Another update is running")
                self.refused(installation, "Error: Another update is running", "--dry-run")

        with self.subTest("record without its end"):
            write(record, whole.replace("end\n", ""))
            self.refused(installation, "No complete backup record leads to revision 1.3")
            write(record, whole)

        with self.subTest("a saved file missing"):
            saved = installation.path("backup/1.2/bin/tool")
            kept = saved + ".kept"
            os.rename(saved, kept)
            self.refused(installation, "The saved copy of bin/tool is missing from backup/1.2")
            os.rename(kept, saved)

        with self.subTest("a recorded path leaving the installation"):
            write(record, whole.replace("end\n", "added ../outside\nend\n"))
            self.refused(installation, "names a path outside the installation: ../outside")
            write(record, whole)

        with self.subTest("a directory on the way is a link that leads out"):
            outside = tempfile.mkdtemp(dir=installation.root)
            deep = installation.path("plugins/deep")
            os.rename(deep, deep + ".real")
            shutil.copytree(deep + ".real", os.path.join(outside, "deep"), symlinks=True)
            os.symlink(os.path.join(outside, "deep"), deep)
            self.refused(installation, "The path plugins/deep/er/two.nasl would leave the "
                         "installation")
            os.remove(deep)
            os.rename(deep + ".real", deep)

        with self.subTest("an interrupted update step"):
            write(installation.path("progress.upd"), "1.3 1.4 update-1.4.zip 10\n")
            self.refused(installation, "An interrupted update step is recorded in progress.upd")
            os.remove(installation.path("progress.upd"))

        # With every fault undone the rollback goes through.
        run = installation.view("--rollback")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assert_like_plain_install(installation, "1.2")

    def test_killed_rollbacks_finish_when_run_again(self):
        # Kill points: while the marker is written and at each restored file
        # (renameat), while added files go (unlinkat), at the rename of
        # current.rev, and while the step's backup is removed.
        kill_points = [("rename", 1), ("renameat", 1), ("renameat", 3), ("unlinkat", 3),
                       ("unlinkat", 6), ("unlink", 2), ("rmdir", 1)]
        for point in kill_points:
            with self.subTest("%s:when=%d" % point):
                installation = self.updated()
                before = tree(installation.inst)
                killed = installation.view("--rollback", kill_at=point)
                self.assertNotEqual(killed.returncode, 0, killed.stdout)
                self.assertNotEqual(tree(installation.inst), before, "the kill came too late")
                again = installation.view("--rollback")
                self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
                self.assertTrue(again.stdout.endswith("Current version is 1.2\n"), again.stdout)
                self.assert_like_plain_install(installation, "1.2")


class TerminalSafeOutputTest(unittest.TestCase):
    """Names from the installation's records and from tmp/ reach the lines
    of --rollback and --prune made terminal-safe: no escape sequence (a new
    window title, a cleared screen) reaches the administrator's terminal."""

    ESCAPES = "\x1b]0;TITLE\x07\x1b[2J"

    def view(self, s, *words):
        run = subprocess.run([os.path.join(s.inst, VIEWER), *words], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=RUN_TIMEOUT)
        return run.returncode, run.stdout + run.stderr

    def test_rollback_and_prune_lines_carry_no_escape_sequence(self):
        s = scratch_for(self, "3.0", tools=WITH_VIEWER)
        name = "plugins/" + self.ESCAPES + ".nasl"
        write(s.path("plugins/plain.nasl"), "old\n")
        s.add_raw_step("3.0", "3.1", "update-3.1.zip",
                       [("linux", b"linux\n"), (name + "%644%0%0", b"new\n"),
                        ("plugins/plain.nasl%644%0%0", b"new\n")])
        status, output, _ = s.run()
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.1")
        self.assertTrue(os.path.exists(s.path(name)))
        for words in (("--rollback", "--dry-run"), ("--rollback",)):
            with self.subTest(words=words):
                status, output = self.view(s, *words)
                self.assertEqual(status, 0, output)
                self.assertIn(b"plugins/?]0;TITLE??[2J.nasl", output)
                self.assertNotIn(b"\x1b", output)
                self.assertNotIn(b"\x07", output)
        self.assertFalse(os.path.exists(s.path(name)))
        os.makedirs(s.path("tmp/" + self.ESCAPES))
        for words in (("--prune", "--dry-run"), ("--prune",)):
            with self.subTest(words=words):
                status, output = self.view(s, *words)
                self.assertEqual(status, 0, output)
                self.assertIn(b"tmp/?]0;TITLE??[2J", output)
                self.assertNotIn(b"\x1b", output)
                self.assertNotIn(b"\x07", output)
        self.assertFalse(os.path.exists(s.path("tmp/" + self.ESCAPES)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
