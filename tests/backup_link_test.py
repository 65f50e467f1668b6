"""Backups made without copying the bytes: a file that a step replaces by
rename is saved as a hard link to itself, made before the rename. Checked
here from outside, on real installs: the linked backup keeps the original's
bytes, mode and owner once the step has renamed the new file over it; the
database, which the merge tool may change in place, and every file of a
step that runs an update program are saved as files of their own; and a run
killed at every point of the link path (strace's fault injection) leaves
each installed file wholly old or new and a backup that, once a plain run
has finished the step, holds every original."""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_fixtures import as_nobody, open_to_all  # noqa: E402
from update_fixtures import (STRACE, WITH_VIEWER, mode_owner, read, run_killed,  # noqa: E402
                             run_updater, run_viewer, scratch_for, strace_words, vdb, write)

FILES = 12
# The merge tool of a scanner that changes its database in place.
IN_PLACE_ADD_DB = "#!/bin/sh\ncat \"$1\" >> \"$2.dat\"\nprintf 'changed\\n' >> \"$2.idx\"\n"
PROGRAM = "#!/bin/sh\nexit 0\n"


def old_text(number):
    return "old %d\n" % number * (1000 + number)


def new_text(number):
    return "new %d\n" % number * (900 + number)


class LinkedBackupCase(unittest.TestCase):
    """An installation at 3.0 with FILES files that a step replaces, owned
    by 1:2 when the test runs as root and `other_owner` is set."""

    other_owner = True

    def setUp(self):
        self.s = scratch_for(self, "3.0")
        self.owner = (1, 2) if os.geteuid() == 0 and self.other_owner else None
        for number in range(FILES):
            write(self.s.path("data/f%02d.bin" % number), old_text(number), 0o640, self.owner)

    def add_step(self, program=False, databases=()):
        files = {"data/f%02d.bin" % number: (new_text(number), 0o644, (0, 0))
                 for number in range(FILES)}
        files["data/added.bin"] = ("added\n", 0o644, (0, 0))
        self.s.add_step("3.0", "3.1", files=files, databases=databases,
                        program=PROGRAM if program else None)

    def inodes(self):
        return {number: os.stat(self.s.path("data/f%02d.bin" % number)).st_ino
                for number in range(FILES)}

    def assert_installed(self):
        status, output, _ = self.s.run()
        self.assertEqual(status, 0, output)
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.1")
        for number in range(FILES):
            self.assertEqual(read(self.s.path("data/f%02d.bin" % number)), new_text(number))

    def assert_backup_holds_the_originals(self):
        for number in range(FILES):
            saved = self.s.path("backup/3.0/data/f%02d.bin" % number)
            self.assertEqual(read(saved), old_text(number), saved)
            if self.owner:
                self.assertEqual(mode_owner(saved), (0o640,) + self.owner, saved)
            else:
                self.assertEqual(mode_owner(saved)[0], 0o640, saved)
        self.assertFalse(os.path.exists(self.s.path("backup/3.0/data/added.bin")))


class LinkedBackupTest(LinkedBackupCase):
    def test_a_linked_backup_keeps_the_original_after_the_steps_rename(self):
        self.add_step()
        before = self.inodes()
        self.assert_installed()
        self.assert_backup_holds_the_originals()
        for number, inode in before.items():
            saved = os.stat(self.s.path("backup/3.0/data/f%02d.bin" % number))
            # The saved file is the installed file of before, not a copy of it.
            self.assertEqual(saved.st_ino, inode)
            self.assertEqual(saved.st_nlink, 1)
            self.assertNotEqual(self.inodes()[number], inode)

    def test_a_step_with_an_update_program_saves_files_of_their_own(self):
        self.add_step(program=True)
        before = self.inodes()
        self.assert_installed()
        self.assert_backup_holds_the_originals()
        for number, inode in before.items():
            saved = os.stat(self.s.path("backup/3.0/data/f%02d.bin" % number))
            self.assertNotEqual(saved.st_ino, inode)

    def test_a_merge_changing_the_database_in_place_leaves_its_backup_intact(self):
        self.s.merge_records({"CVE-1": "one"})
        original = {name: read(self.s.path(name)) for name in ("vulndata.dat", "vulndata.idx")}
        inodes = {name: os.stat(self.s.path(name)).st_ino for name in original}
        write(self.s.path("add_db"), IN_PLACE_ADD_DB, 0o755)
        self.add_step(databases=[vdb({"CVE-2": "two"})])
        self.assert_installed()
        self.assert_backup_holds_the_originals()
        for name, text in original.items():
            # Changed in place by the merge: the same file, other bytes.
            self.assertEqual(os.stat(self.s.path(name)).st_ino, inodes[name])
            self.assertNotEqual(read(self.s.path(name)), text)
            self.assertEqual(read(self.s.path("backup/3.0/" + name)), text)
        self.assertIn("CVE-2\ttwo", read(self.s.path("vulndata.dat")))


class SetIdBackupTest(unittest.TestCase):
    """A step that replaces a set-uid program (and a set-gid one) must not
    leave the old one runnable with its privileges from backup/: backup/ is
    its owner's only (also one an older version made open to all), the
    saved copies carry no set-id bit, and a rollback puts the whole mode
    back."""

    def setUp(self):
        self.s = scratch_for(self, "3.0", tools=WITH_VIEWER)
        write(self.s.path("bin/tool"), "#!/bin/sh\necho old tool\n", 0o4755)
        write(self.s.path("bin/group-tool"), "#!/bin/sh\necho old group tool\n", 0o2711)
        write(self.s.path("bin/plain"), "#!/bin/sh\necho old plain\n", 0o755)
        # An older version's backup/, open to all.
        os.makedirs(self.s.path("backup/2.9"), 0o755)
        os.chmod(self.s.path("backup"), 0o755)
        # -f: the publisher means to ship set-id programs.
        self.s.add_step("3.0", "3.1", files={
            "bin/tool": ("#!/bin/sh\necho new tool\n", 0o4755, None),
            "bin/group-tool": ("#!/bin/sh\necho new group tool\n", 0o2711, None),
            "bin/plain": ("#!/bin/sh\necho new plain\n", 0o755, None)}, options=("-f",))

    def test_saved_set_id_programs_are_neither_set_id_nor_reachable(self):
        old_inode = os.stat(self.s.path("bin/tool")).st_ino
        status, output, _ = self.s.run()
        self.assertEqual(status, 0, output)
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.1")
        self.assertEqual(os.stat(self.s.path("backup")).st_mode & 0o7777, 0o700)
        for name, text in (("bin/tool", "old tool"), ("bin/group-tool", "old group tool")):
            saved = self.s.path("backup/3.0/" + name)
            self.assertIn(text, read(saved))
            self.assertEqual(os.stat(saved).st_mode & 0o6000, 0, name)
        # Saved by copy: the old inode does not live on in backup/ with its bits.
        self.assertNotEqual(os.stat(self.s.path("backup/3.0/bin/tool")).st_ino, old_inode)
        # The installed programs keep theirs.
        self.assertEqual(os.stat(self.s.path("bin/tool")).st_mode & 0o7777, 0o4755)
        self.assertEqual(os.stat(self.s.path("bin/group-tool")).st_mode & 0o7777, 0o2711)
        if os.geteuid() == 0:
            open_to_all(self.s.root, self.s.inst)
            for name in ("bin/tool", "bin/group-tool"):
                run = as_nobody("sh", "-c", 'exec "$0"', self.s.path("backup/3.0/" + name))
                self.assertNotEqual(run.returncode, 0, name)
                self.assertIn("Permission denied", run.stderr, name)
            # The installed program still runs for others.
            self.assertEqual(as_nobody("sh", "-c", 'exec "$0"', self.s.path("bin/tool")).stdout,
                             "new tool\n")

    def test_rollback_restores_the_whole_mode(self):
        before = {name: mode_owner(self.s.path(name))
                  for name in ("bin/tool", "bin/group-tool", "bin/plain")}
        status, output, _ = self.s.run()
        self.assertEqual(status, 0, output)
        rollback = run_viewer(self.s.inst, "--rollback")
        self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
        self.assertEqual(read(self.s.path("current.rev")).split(), ["3.0"])
        for name, mode in before.items():
            self.assertEqual(mode_owner(self.s.path(name)), mode, name)
        self.assertIn("old tool", read(self.s.path("bin/tool")))


CALL = re.compile(r'^(\w+)\((.*)\) += (-?\d+)')


@unittest.skipUnless(STRACE, "strace is needed to kill at fixed points")
class LinkKillTest(LinkedBackupCase):
    """Kills at every link, at the sync that makes the links durable, at
    the backup record and at the first replacement after it; then a plain run finishes the step.
    (The installation is copied afresh for every kill, which keeps modes
    but not owners.)"""

    other_owner = False

    def trace(self, calls):
        copy = self.s.inst + "-traced"
        shutil.copytree(self.s.inst, copy, symlinks=True)
        log = os.path.join(self.s.root, "trace")
        result = run_updater(copy, "file", self.s.repo, prefix=strace_words(calls, log),
                             timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout)
        shutil.rmtree(copy)
        with open(log) as f:
            return [CALL.match(line).groups() for line in f if CALL.match(line)]

    def kill_points(self):
        """(call, N) for strace's when=N: every link into the backup, the
        file-system sync after the last, the rename of the backup record
        and the first file put in place."""
        calls = self.trace("linkat,syncfs,renameat,renameat2")
        counted = {}
        points, last_link = [], None
        for index, (name, arguments, result) in enumerate(calls):
            counted[name] = counted.get(name, 0) + 1
            if name == "linkat" and "backup/3.0/data/" in arguments:
                self.assertEqual(result, "0", arguments)
                points.append((name, counted[name]))
                last_link = index
        self.assertEqual(len(points), FILES)
        after = [(name, arguments, sum(1 for n, _, _ in calls[:index + 1] if n == name))
                 for index, (name, arguments, _) in enumerate(calls) if index > last_link]
        sync = next((n, when) for n, _, when in after if n == "syncfs")
        record = next((n, when) for n, a, when in after if "%backup-record" in a)
        placed = next((n, when) for n, a, when in after if re.search(r'"f\d\d\.bin\.tmp', a))
        return points + [sync, record, placed]

    def test_killed_on_the_link_path_then_run_again(self):
        self.add_step()
        pristine = self.s.inst + "-pristine"
        shutil.copytree(self.s.inst, pristine, symlinks=True)
        for call, when in self.kill_points():
            with self.subTest(call=call, when=when):
                shutil.rmtree(self.s.inst)
                shutil.copytree(pristine, self.s.inst, symlinks=True)
                run = run_killed(self.s.path("scanner-update"), call, when, "file", self.s.repo,
                                 timeout=300)
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(read(self.s.path("current.rev")), "3.0\n")
                for number in range(FILES):
                    installed = read(self.s.path("data/f%02d.bin" % number))
                    self.assertIn(installed, (old_text(number), new_text(number)))
                    saved = self.s.path("backup/3.0/data/f%02d.bin" % number)
                    if os.path.exists(saved):
                        self.assertEqual(read(saved), old_text(number))
                self.assert_installed()
                self.assert_backup_holds_the_originals()


if __name__ == "__main__":
    unittest.main()
