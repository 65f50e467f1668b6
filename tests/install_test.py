"""The install run end to end: a scratch installation at 3.0 and a local
("file") repository built with make-update, run through the built updater."""

import fcntl
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import listing, mode_owner, read, scratch_for, vdb, write  # noqa: E402

PROGRAM_32 = """#!/bin/sh
[ -e program-must-fail ] && exit 3
echo "$0 $*" > program.ran
echo update program output
"""

STEP_32_FILES = {
    "bin/scanner": ("scanner 3.2\n", 0o755, (0, 0)),
    "plugins/new.nasl": ("new plugin\n", 0o644, (0, 0)),
}


def prepare_installation(s):
    s.merge_records({"CVE-1": "original one", "CVE-2": "original two"})
    write(s.path("bin/scanner"), "scanner 3.0\n", 0o700)
    write(s.path("plugins/old.nasl"), "old plugin\n", 0o600)


def add_step_31(s):
    s.add_step("3.0", "3.1", archive="u31.zip", notes="Notes for 3.1\nsecond line",
               files={"bin/scanner": ("scanner 3.1\n", 0o750, (10, 20)),
                      "plugins/old.nasl": ("old plugin 3.1\n", 0o640, (0, 30))},
               databases=[vdb({"CVE-2": "from the first"}),
                          vdb({"CVE-2": "from the second", "CVE-3": "three"})])


def add_step_32(s, **changes):
    step = dict(archive="u32.zip", notes="Notes for 3.2", files=STEP_32_FILES,
                databases=[vdb({"CVE-4": "four"})], program=PROGRAM_32)
    step.update(changes)
    return s.add_step("3.1", "3.2", **step)


EXPECTED_OUTPUT = """Getting update index
Installing 3.1
  FILE: The following files were updated by u31.zip
  FILE: 
  FILE: linux
  FILE: 3.1-2.vdb
  FILE: 3.1-1.vdb
  FILE: plugins/old.nasl
  FILE: bin/scanner
  FILE: 
COMMENT: Notes for 3.1
second line
COMMENT: 
3.1 installed
Installing 3.2
  FILE: The following files were updated by u32.zip
  FILE: 
  FILE: linux
  FILE: 3.2.exe
  FILE: 3.2-1.vdb
  FILE: plugins/new.nasl
  FILE: bin/scanner
  FILE: 
COMMENT: Notes for 3.2
COMMENT: 
update program output
3.2 installed
Up to date
Update finished.  Current version is 3.2
"""

NOTES_31 = "---- Update u31.zip (3.0 -> 3.1) ----\nNotes for 3.1\nsecond line\n\n"
NOTES_32 = "---- Update u32.zip (3.1 -> 3.2) ----\nNotes for 3.2\n\n"


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.s = scratch_for(self, "3.0")

    def test_two_steps_install_end_to_end(self):
        s = self.s
        prepare_installation(s)
        database_30 = (read(s.path("vulndata.idx")), read(s.path("vulndata.dat")))
        add_step_31(s)
        add_step_32(s)

        status, output, errors = s.run()
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(output, EXPECTED_OUTPUT)

        self.assertEqual(read(s.path("current.rev")), "3.2\n")
        self.assertFalse(os.path.exists(s.path("progress.upd")))
        self.assertEqual(listing(s.path("tmp")), ["3.1", "3.2"])
        self.assertEqual(read(s.path("UpdateNotes")), NOTES_31 + NOTES_32)
        # Installed files carry their entries' modes, owners and groups.
        self.assertEqual(mode_owner(s.path("bin/scanner")), (0o755, 0, 0))
        self.assertEqual(mode_owner(s.path("plugins/old.nasl")), (0o640, 0, 30))
        self.assertEqual(mode_owner(s.path("plugins/new.nasl")), (0o644, 0, 0))
        self.assertEqual(read(s.path("bin/scanner")), "scanner 3.2\n")
        self.assertEqual(read(s.path("linux")), "linux\n")
        # Backups: the files each step replaced, with their permission bits.
        self.assertEqual(read(s.path("backup/3.0/bin/scanner")), "scanner 3.0\n")
        self.assertEqual(mode_owner(s.path("backup/3.0/bin/scanner"))[0], 0o700)
        self.assertEqual(read(s.path("backup/3.0/plugins/old.nasl")), "old plugin\n")
        self.assertEqual(mode_owner(s.path("backup/3.0/plugins/old.nasl"))[0], 0o600)
        self.assertEqual((read(s.path("backup/3.0/vulndata.idx")),
                          read(s.path("backup/3.0/vulndata.dat"))), database_30)
        self.assertEqual(read(s.path("backup/3.1/bin/scanner")), "scanner 3.1\n")
        self.assertNotIn("plugins/new.nasl", listing(s.path("backup/3.1")))
        self.assertIn("CVE-3", read(s.path("backup/3.1/vulndata.dat")))
        # Database files merged in list order (the later archive entry first)
        # and removed; the update program ran as "3.2.exe 3.2.exe", removed.
        self.assertEqual(s.database(), {"CVE-1": "original one", "CVE-2": "from the first",
                                        "CVE-3": "three", "CVE-4": "four"})
        self.assertFalse([p for p in listing(s.inst) if p.endswith(".vdb")])
        self.assertEqual(read(s.path("program.ran")), "3.2.exe 3.2.exe\n")
        self.assertFalse(os.path.exists(s.path("3.2.exe")))

        # A second run finds nothing to do.
        status, output, _ = s.run()
        self.assertEqual(output, "Getting update index\nUp to date\n"
                                 "Update finished.  Current version is 3.2\n")

    def test_verbose_run_names_every_stage(self):
        s = self.s
        prepare_installation(s)
        add_step_31(s)
        size = os.path.getsize(os.path.join(s.repo, "u31.zip"))
        status, output, _ = s.run("-v")
        lines = output.splitlines()
        expected = ["Getting update file u31.zip (%d bytes)" % size, "Backing up replaced files",
                    "Extracting new files", "Updating the database",
                    "Running update program for 3.1", "3.1 installed"]
        self.assertEqual([line for line in lines if line in expected], expected)

    def test_indexed_size_only_announces_and_warns(self):
        for what, indexed in (("size too large", lambda size: size + 10),
                              ("no size", lambda size: 0)):
            with self.subTest(what=what):
                s = scratch_for(self, "3.0")
                archive = s.add_step("3.0", "3.1", archive="u31.zip")
                size = os.path.getsize(archive)
                write(os.path.join(s.repo, "update.rev"),
                      "3.0 3.1 u31.zip %d\n" % indexed(size))
                status, output, _ = s.run("-v")
                lines = output.splitlines()
                self.assertEqual(lines[-1], "Update finished.  Current version is 3.1")
                warning = "Warning: got %d bytes, expected %d" % (size, size + 10)
                if indexed(size):
                    self.assertIn(warning, lines)
                    self.assertIn("Getting update file u31.zip (%d bytes)" % (size + 10), lines)
                else:
                    self.assertFalse([line for line in lines if line.startswith("Warning")])
                    self.assertIn("Getting update file u31.zip", lines)

    def test_long_revision_names_cut_only_the_directory_names(self):
        s = self.s
        long_revision = "4.0-" + "r" * 36
        s.add_step("3.0", long_revision, archive="long.zip",
                   program='#!/bin/sh\necho "$0" > program.ran\n')
        status, output, _ = s.run()
        self.assertEqual(output.splitlines()[-1],
                         "Update finished.  Current version is " + long_revision)
        self.assertEqual(listing(s.path("tmp")), [long_revision[:30]])
        self.assertEqual(read(s.path("program.ran")), long_revision + ".exe\n")

    def test_temporary_directory_that_cannot_be_made(self):
        s = self.s
        s.add_step("3.0", "3.1", archive="u31.zip")
        write(s.path("tmp"), "a file where the temporary directories belong")
        status, output, _ = s.run()
        self.assertEqual(output.splitlines()[-2:], [
            "Error: Couldn't create temporary directory (tmp/3.1)",
            "Update failed.  Current version is 3.0"])

    def test_second_step_failing_at_each_stage(self):
        def remove_archive(s, archive):
            os.remove(archive)

        def spoil_archive(s, archive):
            with open(archive, "r+b") as f:
                f.write(b"x" * os.path.getsize(archive))
            # Without its digest in the index, as an older publisher wrote
            # it: with the digest, the archive is refused before it is opened
            # (signed_repository_test.py).
            index = os.path.join(s.repo, "update.rev")
            lines = read(index).splitlines()
            write(index, "".join(" ".join(line.split()[:4]) + "\n" for line in lines))

        def block_backup(s, archive):
            write(s.path("backup/3.1"), "a file where the backup directory belongs")

        def block_extraction(s, archive):
            os.makedirs(s.path("plugins/new.nasl"))

        def fail_program(s, archive):
            write(s.path("program-must-fail"), "")

        # stage: (how the step is built, how it is spoiled, message, notes logged)
        cases = {
            "fetch": ({}, remove_archive, "Couldn't get update file u32.zip: can't open file",
                      False),
            "unreadable archive": ({}, spoil_archive, "Couldn't read archive file", False),
            "platform": ({"options": ["-T"]}, None, "Update file is not for linux", False),
            "backup": ({}, block_backup, "Couldn't backup old files", True),
            "extraction": ({}, block_extraction, "Couldn't extract new files", True),
            "merge": ({"databases": ["not a record\n"]}, None,
                      "Couldn't update the scanner database", True),
            "update program": ({}, fail_program, "Error running the update program for 3.2",
                               True),
        }
        for stage, (changes, spoil, message, notes_logged) in cases.items():
            with self.subTest(stage=stage):
                s = scratch_for(self, "3.0")
                prepare_installation(s)
                add_step_31(s)
                archive = add_step_32(s, **changes)
                if spoil:
                    spoil(s, archive)

                status, output, _ = s.run()
                lines = output.splitlines()
                self.assertEqual(status, 0)
                self.assertIn("3.1 installed", lines)
                self.assertEqual(lines[-2:], ["Error: " + message,
                                              "Update failed.  Current version is 3.1"])
                self.assertEqual(read(s.path("current.rev")), "3.1\n")
                self.assertFalse(os.path.exists(s.path("progress.upd")))
                self.assertEqual(listing(s.path("tmp/3.2")), [])
                self.assertEqual(read(s.path("UpdateNotes")),
                                 NOTES_31 + (NOTES_32 if notes_logged else ""))
                self.check_left_behind(s, stage)

    def check_left_behind(self, s, stage):
        # A step that fails once its extraction has begun is backed out: only
        # a failed update program leaves the step's files (the directory in
        # the extraction's way was there before the step).
        extracted = read(s.path("bin/scanner")) == "scanner 3.2\n"
        self.assertEqual(extracted, stage == "update program")
        self.assertEqual(read(s.path("bin/scanner")),
                         "scanner 3.2\n" if stage == "update program" else "scanner 3.1\n")
        self.assertEqual(os.path.exists(s.path("plugins/new.nasl")),
                         stage in ("extraction", "update program"))
        if stage in ("fetch", "unreadable archive", "platform"):
            self.assertFalse(os.path.exists(s.path("backup/3.1")))
        if stage in ("extraction", "merge", "update program"):
            self.assertEqual(read(s.path("backup/3.1/bin/scanner")), "scanner 3.1\n")
        if stage == "merge":
            # Nothing merged, the database file gone, the program left unrun
            # and backed out with the step's other files.
            self.assertNotIn("CVE-4", s.database())
            self.assertFalse(os.path.exists(s.path("3.2-1.vdb")))
            self.assertFalse(os.path.exists(s.path("3.2.exe")))
            self.assertFalse(os.path.exists(s.path("program.ran")))
        if stage == "update program":
            self.assertEqual(s.database()["CVE-4"], "four")
            self.assertFalse(os.path.exists(s.path("3.2.exe")))
            self.assert_retry_keeps_first_backup(s)

    def assert_retry_keeps_first_backup(self, s):
        database_31 = read(s.path("backup/3.1/vulndata.dat"))
        os.remove(s.path("program-must-fail"))
        status, output, _ = s.run()
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.2")
        self.assertEqual(read(s.path("backup/3.1/bin/scanner")), "scanner 3.1\n")
        self.assertEqual(read(s.path("backup/3.1/vulndata.dat")), database_31)
        self.assertNotIn("CVE-4", database_31)
        self.assertEqual(read(s.path("UpdateNotes")), NOTES_31 + NOTES_32 + NOTES_32)

    def test_refused_archives_touch_nothing_outside(self):
        s = self.s
        outside = os.path.join(s.root, "absolute")
        tag = ("linux%644%0%0", "linux\n")
        cases = {
            "parent component": ([tag, ("ok%644%0%0", "ok"), ("../escaped%644%0%0", "x")],
                                 "Update file holds an unsafe path: ../escaped"),
            "absolute path": ([tag, ("ok%644%0%0", "ok"), (outside + "%644%0%0", "x")],
                              "Update file holds an unsafe path: " + outside),
            "deeper parent": ([tag, ("a/../../escaped%644%0%0", "x")],
                              "Update file holds an unsafe path: a/../../escaped"),
            "damaged data": ([tag, ("ok%644%0%0", "DATA-TO-DAMAGE")],
                             "Couldn't extract new files"),
            "directory entry": ([tag, ("tools/", "")], "Couldn't extract new files"),
        }
        for what, (entries, message) in cases.items():
            with self.subTest(what=what):
                s = scratch_for(self, "3.0")
                write(s.path("ok"), "installed ok\n", 0o600)
                archive = s.add_raw_step("3.0", "3.1", "u31.zip", entries)
                if what == "damaged data":
                    with open(archive, "rb") as f:
                        data = f.read()
                    with open(archive, "wb") as f:
                        f.write(data.replace(b"DATA-TO-DAMAGE", b"DATA-TO-DAMAGF"))

                status, output, _ = s.run()
                self.assertEqual(output.splitlines()[-2:], [
                    "Error: " + message, "Update failed.  Current version is 3.0"])
                self.assertFalse(os.path.exists(os.path.join(s.root, "escaped")))
                self.assertFalse(os.path.exists(outside))
                self.assertEqual(listing(s.path("tmp/3.1")), [])
                self.assertEqual(read(s.path("current.rev")), "3.0\n")
                if message.startswith("Update file holds"):
                    self.assertNotIn("FILE:", output)
                    self.assertEqual(read(s.path("ok")), "installed ok\n")
                    self.assertFalse(os.path.exists(s.path("backup")))

    def test_install_run_takes_the_installation_lock(self):
        s = self.s
        add_step_31(s)
        with open(s.path(".scanner-update.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            status, output, _ = s.run()
        self.assertEqual((status, output), (1, "Error: Another update is running\n"))
        self.assertFalse(os.path.exists(s.path("update.rev")))
        self.assertEqual(read(s.path("current.rev")), "3.0\n")

    def test_log_file_receives_the_update_programs_output(self):
        s = self.s
        prepare_installation(s)
        add_step_31(s)
        add_step_32(s)
        status, output, _ = s.run("-l", "update.log")
        self.assertEqual(output, "")
        log = read(s.path("update.log"))
        self.assertIn("update program output\n", log)
        self.assertTrue(log.endswith("Update finished.  Current version is 3.2\n"))


if __name__ == "__main__":
    unittest.main()
