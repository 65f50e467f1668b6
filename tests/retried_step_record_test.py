"""An update step stopped by a fault in the installation (a directory where
one of its files belongs; a file it replaces that cannot be read), then
retried once the fault is removed: the step's backup record ends equal to
that of an uninterrupted install from the same tree, and a rollback
afterwards gives back that tree exactly (paths, bytes, modes, owners).
Standard library only."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_rollback_test as rollback  # noqa: E402
from update_fixtures import WITH_VIEWER, Scratch, read, run_updater, run_viewer, write  # noqa: E402

RECORD = "backup/3.0/%backup-record"
STEP_FILES = {
    "bin/tool": ("tool 3.1\n", 0o755, (0, 0)),
    "plugins/a.nasl": ("a 3.1\n", 0o644, (0, 0)),
    "plugins/b.nasl": ("b 3.1\n", 0o644, (0, 0)),
}
# Without these capabilities root, like anyone else, cannot read a file of
# mode 000.
WITHOUT_READING_ALL = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search"]


def no_file(s):
    pass


def original_file(s):
    write(s.path("plugins/a.nasl"), "a 3.0\n", 0o640)


def directory_in_the_way(s):
    if os.path.exists(s.path("plugins/a.nasl")):
        os.remove(s.path("plugins/a.nasl"))
    os.makedirs(s.path("plugins/a.nasl/sub"))


def remove_directory(s):
    shutil.rmtree(s.path("plugins/a.nasl"))


def unreadable_file(s):
    write(s.path("plugins/a.nasl"), "a 3.0\n", 0o000)


def readable_again(s):
    os.chmod(s.path("plugins/a.nasl"), 0o640)


# name: (the tree before the step beside its other files, the fault, how it
# is removed (giving that tree back), the updater's words for the fault, a
# prefix of the run that meets it).
CASES = {
    "directory where a new file belongs": (
        no_file, directory_in_the_way, remove_directory, "Couldn't extract new files", []),
    "directory where a replaced file belongs": (
        original_file, directory_in_the_way,
        lambda s: (remove_directory(s), original_file(s)), "Couldn't extract new files", []),
    "unreadable file": (
        original_file, unreadable_file, readable_again, "Couldn't backup old files",
        WITHOUT_READING_ALL),
}


def installed_tree(s):
    """The installation's tree but for the updater's working files and the
    programs."""
    return {path: entry for path, entry in rollback.tree(s.inst).items()
            if path.split("/")[0] not in ("backup", "tmp", "UpdateNotes", "scanner-update",
                                          "scanner-update-view", "add_db")}


class RetriedStepRecordTest(unittest.TestCase):
    maxDiff = None

    def installation(self, before):
        s = Scratch("3.0", WITH_VIEWER)
        self.addCleanup(s.close)
        write(s.path("bin/tool"), "tool 3.0\n", 0o755)
        write(s.path("plugins/other.nasl"), "other 3.0\n")
        before(s)
        s.add_step("3.0", "3.1", STEP_FILES)
        return s

    def update(self, s, prefix=()):
        return run_updater(s.inst, "file", s.repo, prefix=prefix)

    def test_a_retried_step_records_and_rolls_back_as_an_uninterrupted_one(self):
        for name, (before, fault, remedy, error, prefix) in CASES.items():
            with self.subTest(name):
                plain = self.installation(before)
                self.assertIn("Update finished.", self.update(plain).stdout)
                expected_record = read(plain.path(RECORD))

                s = self.installation(before)
                earlier = installed_tree(s)
                fault(s)
                failed = self.update(s, prefix)
                self.assertIn("Error: %s\n" % error, failed.stdout)
                self.assertIn("Update failed.  Current version is 3.0\n", failed.stdout)
                remedy(s)
                retried = self.update(s)
                self.assertIn("Update finished.  Current version is 3.1\n", retried.stdout)
                self.assertEqual(read(s.path(RECORD)), expected_record)
                self.assertEqual(installed_tree(s), installed_tree(plain))

                run = run_viewer(s.inst, "--rollback")
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(installed_tree(s), earlier)


if __name__ == "__main__":
    unittest.main(verbosity=2)
