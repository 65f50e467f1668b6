"""A step that fails once its extraction has begun is backed out: the files
it replaced are put back from its backup record and the files it added are
removed before the failure is reported, so the tree is the starting
revision's exactly; a kill during the back-out is finished by the next run.
Standard library only."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_fixtures as uf  # noqa: E402
from interrupted_install_test import enter_private_mount_namespace  # noqa: E402
from rollback_fixtures import tree  # noqa: E402
from update_fixtures import STRACE, WITH_VIEWER, Scratch, read, run_viewer, vdb, write  # noqa: E402

OTHER = (1234, 1235)
# The installation at 3.0 beside its programs: path -> (text, mode, owner).
BEFORE = {
    "bin/tool": ("tool 3.0\n", 0o4755, (0, 0)),
    "etc/scanner.conf": ("conf 3.0\n", 0o640, OTHER),
    "plugins/kept.nasl": ("kept 3.0\n", 0o600, (0, 0)),
}
# The step's entries before its last: replaced files, files in a new
# directory, a database to merge.
ENTRIES = [
    ("linux%644%0%0", b"linux\n"),
    ("bin/tool%750%0%0", b"tool 3.1\n"),
    ("etc/scanner.conf%600%1234%1235", b"conf 3.1\n"),
    ("plugins/new/one.nasl%644%0%0", b"one 3.1\n"),
    ("db-3.1.vdb%644%0%0", vdb({"V9": "ninth"}).encode()),
]
LAST = ("plugins/new/last.nasl%644%0%0", b"LAST-ENTRY-DATA")
NOT_STATE = ("backup", "tmp")


def installed_tree(s):
    """The tree but for the updater's working directories (the step's backup
    is kept for its next attempt)."""
    return {path: entry for path, entry in tree(s.inst).items()
            if path.split("/")[0] not in NOT_STATE}


def damage_last_entry(archive):
    with open(archive, "rb") as f:
        data = f.read()
    with open(archive, "wb") as f:
        f.write(data.replace(b"LAST-ENTRY-DATA", b"LAST-ENTRY-DATB"))


class StepBackOutTest(unittest.TestCase):
    maxDiff = None

    def installation(self, entries=ENTRIES + [LAST]):
        s = Scratch("3.0", WITH_VIEWER)
        self.addCleanup(s.close)
        for path, (text, mode, owner) in BEFORE.items():
            write(s.path(path), text, mode, owner)
        s.merge_records({"V1": "first"})
        archive = s.add_raw_step("3.0", "3.1", "u31.zip", entries)
        return s, archive

    def assert_backed_out(self, s, before, output, message, cause):
        lines = output.splitlines()
        self.assertEqual(lines[-1], "Update failed.  Current version is 3.0")
        error_at = lines.index("Error: " + message)
        self.assertEqual(error_at, len(lines) - 4)
        self.assertIn(cause, lines[error_at + 1])
        self.assertEqual(lines[error_at + 2], "The step 3.0 -> 3.1 was backed out: the installed "
                                              "files are those of 3.0")
        self.assertEqual(installed_tree(s), before)
        self.assertFalse(os.path.exists(s.path(".scanner-update.backout")))

    def test_last_entry_failing_its_checksum_leaves_the_start_revision(self):
        s, archive = self.installation()
        before = installed_tree(s)
        damage_last_entry(archive)
        status, output, _ = s.run("-v")
        self.assertEqual(status, 0)
        self.assert_backed_out(s, before, output, "Couldn't extract new files",
                               "fail their checksum")
        # The plain run's words are those of any failed step.
        s2, archive2 = self.installation()
        damage_last_entry(archive2)
        _, plain, _ = s2.run()
        self.assertNotIn("backed out", plain)

        # Republished whole, the step installs over the kept backup and rolls
        # back to the same tree.
        os.remove(archive)
        os.remove(os.path.join(s.repo, "update.rev"))
        s.add_raw_step("3.0", "3.1", "u31.zip", ENTRIES + [LAST])
        status, output, _ = s.run()
        self.assertIn("Update finished.  Current version is 3.1", output)
        self.assertEqual(read(s.path("plugins/new/last.nasl")), "LAST-ENTRY-DATA")
        rolled = run_viewer(s.inst, "--rollback")
        self.assertEqual(rolled.returncode, 0, rolled.stdout + rolled.stderr)
        self.assertEqual(installed_tree(s), before)

    def test_failed_merge_is_backed_out(self):
        s, _ = self.installation(ENTRIES + [("db-3.1-bad.vdb%644%0%0", b"not a record\n")])
        before = installed_tree(s)
        status, output, _ = s.run("-v")
        self.assertEqual(status, 0)
        self.assert_backed_out(s, before, output, "Couldn't update the scanner database", "add_db")
        self.assertEqual(s.database(), {"V1": "first"})

    @unittest.skipUnless(STRACE, "needs strace")
    def test_kill_during_the_back_out_is_finished_by_the_next_run(self):
        # The back-out removes the added files (unlinkat) and renames each
        # saved copy into place (renameat): a kill at each of them, counted
        # from the marker's own rename.
        s, archive = self.installation()
        damage_last_entry(archive)
        trace = os.path.join(s.root, "trace")
        subprocess.run([STRACE, "-f", "-qq", "-o", trace, "-e", "trace=unlinkat,renameat",
                        os.path.join(s.inst, uf.UPDATER), "file", s.repo],
                       capture_output=True, check=True)
        points = back_out_calls(trace)
        self.assertGreaterEqual(len(points), 5, points)
        for call, when in points:
            with self.subTest(call=call, when=when):
                s, archive = self.installation()
                before = installed_tree(s)
                damage_last_entry(archive)
                uf.run_program(os.path.join(s.inst, uf.UPDATER), "file", s.repo,
                               prefix=uf.strace_words(call, kill_at=when))
                self.assertTrue(os.path.exists(s.path(".scanner-update.backout")))
                self.assertNotEqual(installed_tree(s), before)
                _, output, _ = s.run("-v")
                self.assertIn("Finishing the back-out of the failed step 3.0 -> 3.1", output)
                self.assertIn("Update failed.  Current version is 3.0", output)
                self.assertEqual(installed_tree(s), before)
                self.assertFalse(os.path.exists(s.path(".scanner-update.backout")))


def back_out_calls(trace):
    """(call, N) for every unlinkat and renameat of the back-out in the trace:
    the Nth call of its name, from the first after the marker is put in
    place up to the marker's removal."""
    counts = {"unlinkat": 0, "renameat": 0}
    points = []
    marked = False
    with open(trace) as f:
        for line in f:
            words = line.split(None, 1)[1] if " " in line else ""
            call = words.split("(", 1)[0]
            if call not in counts:
                continue
            counts[call] += 1
            if marked and '".scanner-update.backout"' in words:
                return points
            if marked:
                points.append((call, counts[call]))
            if call == "renameat" and '".scanner-update.backout")' in words:
                marked = True
    return points


@unittest.skipUnless(os.geteuid() == 0, "needs root for a tmpfs")
class FullDiskBackOutTest(unittest.TestCase):
    """A step of many small files meets a file system out of inodes
    half-way through its extraction (the free-space check counts bytes)."""

    maxDiff = None

    def test_full_disk_halfway_leaves_the_start_revision(self):
        if not enter_private_mount_namespace():
            self.skipTest("no private mount namespace")
        s = Scratch("3.0", WITH_VIEWER)
        self.addCleanup(s.close)
        for path, (text, mode, owner) in BEFORE.items():
            write(s.path(path), text, mode, owner)
        s.merge_records({"V1": "first"})
        entries = ENTRIES[:3] + [("plugins/many/p%03d.nasl%%644%%0%%0" % n, b"p")
                                 for n in range(80)]
        s.add_raw_step("3.0", "3.1", "u31.zip", entries)
        kept = s.inst + ".orig"
        os.rename(s.inst, kept)
        os.makedirs(s.inst)
        used = sum(len(dirs) + len(files) for _, dirs, files in os.walk(kept)) + 1
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=%d" % (used + 40),
                        "tmpfs", s.inst], check=True)
        self.addCleanup(subprocess.run, ["umount", s.inst])
        subprocess.run(["cp", "-a", kept + "/.", s.inst], check=True)
        before = installed_tree(s)
        status, output, _ = s.run("-v")
        lines = output.splitlines()
        self.assertEqual(lines[-1], "Update failed.  Current version is 3.0")
        error_at = lines.index("Error: Couldn't extract new files")
        self.assertIn("No space left on device", lines[error_at + 1])
        self.assertIn("was backed out", lines[error_at + 2])
        self.assertEqual(installed_tree(s), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
