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
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import (VIEWER, WITH_VIEWER, Scratch, run_killed,  # noqa: E402
                             run_viewer, vdb, write)

OTHER = (1234, 1235)  # an owner and group other than root's
ROOT = (0, 0)

# The installation at 1.0, before any update: path -> (text, mode, owner).
BASE_FILES = {
    "bin/tool": ("tool 1.0\n", 0o755, ROOT),
    "etc/scanner.conf": ("conf 1.0\n", 0o640, OTHER),
    "docs/readme": ("readme 1.0\n", 0o644, ROOT),
    "plugins/base.nasl": ("base 1.0\n", 0o600, OTHER),
}
BASE_RECORDS = {"V1": "first record", "V2": "second record"}

# Each step: (from, to, files it brings, database records it merges, update
# program or None). Files: path -> (text, mode, owner).
STEPS = [
    ("1.0", "1.1",
     {"bin/tool": ("tool 1.1\n", 0o750, OTHER),
      "etc/scanner.conf": ("conf 1.1\n", 0o600, ROOT),
      "plugins/new/one.nasl": ("one 1.1\n", 0o644, ROOT)},
     {"V1": "first record, 1.1", "V3": "third record"}, None),
    ("1.1", "1.2",
     {"plugins/new/one.nasl": ("one 1.2\n", 0o640, OTHER),
      "plugins/deep/er/two.nasl": ("two 1.2\n", 0o644, ROOT),
      "docs/readme": ("readme 1.2\n", 0o444, OTHER)},
     {"V2": "second record, 1.2", "V4": "fourth record"}, "#!/bin/sh\nexit 0\n"),
    ("1.2", "1.3",
     {"bin/tool": ("tool 1.3\n", 0o2755, ROOT),
      "plugins/deep/er/two.nasl": ("two 1.3\n", 0o600, ROOT),
      "plugins/three.nasl": ("three 1.3\n", 0o644, OTHER)},
     {"V4": "fourth record, 1.3", "V5": "fifth record"}, None),
]
REVISIONS = ["1.0"] + [step[1] for step in STEPS]

# Files that are logs or fetched copies rather than installed state: the
# notes log keeps the notes of a step rolled back, and update.rev is the
# index last fetched (a plain install to an older revision saw a shorter
# one); the lock file is made by the first run of either program.
NOT_COMPARED = {"UpdateNotes", "update.rev", ".scanner-update.lock"}



def step_entries(to, files, records, program):
    entries = [("linux", b"")]
    for path, (text, mode, (owner, group)) in files.items():
        entries.append(("%s%%%o%%%d%%%d" % (path, mode, owner, group), text.encode()))
    entries.append(("db-%s.vdb%%644%%0%%0" % to, vdb(records).encode()))
    if program is not None:
        entries.append(("%s.exe%%755%%0%%0" % to, program.encode()))
    return entries


def tree(root):
    """Every path below root (but those NOT_COMPARED) with its type, mode,
    owner and contents."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root)
            if relative in NOT_COMPARED:
                continue
            info = os.lstat(path)
            data = None
            if os.path.islink(path):
                data = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
            found[relative] = (info.st_mode, info.st_uid, info.st_gid, data)
    return found


class Installation(Scratch):
    """A scratch installation at 1.0 with the viewer beside the updater and
    a repository holding the steps up to `last`."""

    def __init__(self, last="1.3"):
        super().__init__("1.0", WITH_VIEWER)
        for path, (text, mode, owner) in BASE_FILES.items():
            write(self.path(path), text, mode, owner)
        self.merge_records(BASE_RECORDS)
        os.remove(os.path.join(self.root, "records.vdb"))
        for start, end, files, records, program in STEPS[:REVISIONS.index(last)]:
            self.add_raw_step(start, end, "update-%s.zip" % end,
                              step_entries(end, files, records, program))

    def update(self):
        status, output, _ = self.run()
        assert status == 0 and "Update finished." in output, output
        return output

    def view(self, *words, kill_at=None):
        """Runs the viewer; given kill_at=(call, N), killed at its Nth call."""
        if kill_at:
            return run_killed(self.path(VIEWER), *kill_at, *words)
        return run_viewer(self.inst, *words)

    def installed(self):
        with open(self.path("current.rev")) as f:
            return f.read().strip()


class RollbackTest(unittest.TestCase):
    plain = {}

    @classmethod
    def setUpClass(cls):
        # A plain install to every revision, from a repository that ends there.
        cls.plain = {}
        for revision in REVISIONS:
            installation = Installation(revision)
            try:
                if revision != "1.0":
                    installation.update()
                cls.plain[revision] = (tree(installation.inst), installation.database())
            finally:
                installation.close()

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
