"""Failures of the install run that say why: after each error a verbose run
shows one cause line (the path and the system's error text, a child's exit
status), while the plain output stays as it was. Also current.rev that
cannot be replaced, and temporary revision files left by a killed run."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import listing, read, scratch_for, vdb, write  # noqa: E402

FILES = {"bin/tool": ("tool 1.1\n", 0o755, (0, 0)), "data/x": ("x 1.1\n", 0o644, (0, 0))}


def verbose_lines(verbose_output, plain_output):
    """The lines of the verbose output that the plain one lacks."""
    plain = plain_output.splitlines()
    return [line for line in verbose_output.splitlines() if line not in plain]


class FailureCauseTest(unittest.TestCase):
    def setUp(self):
        self.s = scratch_for(self, "1.0")
        write(self.s.path("bin/tool"), "tool 1.0\n", 0o700)

    def both_runs(self, prepare):
        """Prepares and runs the plain and the verbose run on two identical
        installations; (plain output, verbose output)."""
        outputs = []
        for flags in ((), ("-v",)):
            other = scratch_for(self, "1.0")
            write(other.path("bin/tool"), "tool 1.0\n", 0o700)
            other.repo = self.s.repo
            prepare(other)
            status, output, errors = other.run(*flags)
            self.assertEqual((status, errors), (0, ""))
            outputs.append(output)
        return outputs

    def test_each_failure_of_the_install_run_is_followed_by_its_cause(self):
        s = self.s
        s.add_step("1.0", "1.1", files=FILES, databases=[vdb({"CVE-1": "one"})],
                   program="#!/bin/sh\n[ -e fail-program ] && exit 3\nexit 0\n")
        listed = ("  FILE: The following files were updated by update-1.1.zip\n  FILE: \n"
                  "  FILE: linux\n  FILE: 1.1.exe\n  FILE: 1.1-1.vdb\n  FILE: data/x\n"
                  "  FILE: bin/tool\n  FILE: \n")
        start = "Getting update index\nInstalling 1.1\n"
        failed = "Update failed.  Current version is 1.0\n"
        archive = os.path.join(s.repo, "update-1.1.zip")

        def break_archive(x):
            write(x.path("tmp/1.1/update.zip"), "")  # the fetch writes over it
            os.chmod(x.path("tmp/1.1"), 0o755)

        cases = [
            ("current.rev missing", lambda x: os.remove(x.path("current.rev")),
             "Error: Could not discover current revision\n",
             ["current.rev: No such file or directory"]),
            ("index missing", lambda x: setattr(x, "repo", x.root + "/nowhere"),
             "Getting update index\nError: Could not retrieve the update database: "
             "can't open file\n", ["%s/nowhere/update.rev: No such file or directory"]),
            ("temporary directory", lambda x: write(x.path("tmp"), "a file"),
             start + "Error: Couldn't create temporary directory (tmp/1.1)\n" + failed,
             ["tmp/1.1: Not a directory"]),
            ("archive missing", lambda x: setattr(x, "repo", x.root + "/copy"),
             start + "Error: Couldn't get update file update-1.1.zip: can't open file\n" + failed,
             ["%s/copy/update-1.1.zip: No such file or directory"]),
            ("backup", lambda x: write(x.path("backup/1.0"), "a file"),
             start + listed + "Error: Couldn't backup old files\n" + failed,
             ["backup/1.0/bin: Not a directory"]),
            ("extraction", lambda x: os.makedirs(x.path("data/x")),
             start + listed + "Error: Couldn't extract new files\n" + failed,
             ["data/x: Is a directory"]),
            ("merge", lambda x: write(x.path("add_db"), "#!/bin/sh\nexit 2\n", 0o755),
             start + listed + "Error: Couldn't update the scanner database\n" + failed,
             ["./add_db 1.1-1.vdb vulndata: exited with status 2"]),
            ("update program", lambda x: write(x.path("fail-program"), ""),
             start + listed + "Error: Error running the update program for 1.1\n" + failed,
             ["1.1.exe 1.1.exe: exited with status 3"]),
        ]
        for what, prepare, plain_expected, causes in cases:
            with self.subTest(what):
                def prepared(x, prepare=prepare):
                    if what == "archive missing":
                        shutil.copytree(s.repo, x.root + "/copy")
                        os.remove(x.root + "/copy/update-1.1.zip")
                    prepare(x)
                plain, verbose = self.both_runs(prepared)
                self.assertEqual(plain, plain_expected)
                extra = verbose_lines(verbose, plain)
                # The cause comes right after the error line.
                lines = verbose.splitlines()
                error_at = next(i for i, line in enumerate(lines) if line.startswith("Error: "))
                cause = lines[error_at + 1]
                self.assertIn(cause, extra)
                expected_cause = causes[0]
                if "%s" in expected_cause:
                    self.assertTrue(cause.endswith(expected_cause.split("%s", 1)[1]), cause)
                else:
                    self.assertEqual(cause, expected_cause)
        self.assertTrue(os.path.exists(archive))

    def test_unreadable_archive_and_wrong_platform_say_why(self):
        s = self.s
        s.add_raw_step("1.0", "1.1", "bad.zip", [])
        with open(os.path.join(s.repo, "bad.zip"), "wb") as f:
            f.write(b"not a zip archive")
        status, output, _ = s.run("-v")
        lines = output.splitlines()
        at = lines.index("Error: Couldn't read archive file")
        self.assertEqual(lines[at + 1], "tmp/1.1/update.zip: not a readable zip archive with "
                                         "entries")


@unittest.skipUnless(shutil.which("chattr") and os.geteuid() == 0, "needs chattr as root")
class UnwritableCurrentRevisionTest(unittest.TestCase):
    """current.rev that cannot be replaced: an error naming the revision, a
    failed update, and no step installed again by the next run."""

    def setUp(self):
        self.s = scratch_for(self, "1.0")
        self.addCleanup(self.mutable)
        write(self.s.path("bin/tool"), "tool 1.0\n", 0o700)
        program = "#!/bin/sh\necho ran >> ../program.log\n%s\n"
        self.s.add_step("1.0", "1.1", files=FILES, program=program % "")
        self.s.add_step("1.1", "1.2", files=FILES, program=program % "chattr +i current.rev")

    def mutable(self):
        subprocess.run(["chattr", "-i", self.s.path("current.rev")], capture_output=True)

    def runs_of_program(self):
        path = os.path.join(self.s.root, "program.log")
        return read(path).count("ran") if os.path.exists(path) else 0

    def test_immutable_from_the_start(self):
        s = self.s
        if subprocess.run(["chattr", "+i", s.path("current.rev")],
                          capture_output=True).returncode != 0:
            self.skipTest("the file system has no immutable files")
        for _ in range(2):
            status, output, _ = s.run("-v")
            self.assertEqual(output, "Getting update index\n"
                                     "Error: Could not record revision 1.0 in current.rev\n"
                                     "current.rev: Operation not permitted\n"
                                     "Update failed.  Current version is 1.0\n")
            self.assertEqual(self.runs_of_program(), 0)
            self.assertFalse(os.path.exists(s.path("backup")))
            self.assertEqual(read(s.path("bin/tool")), "tool 1.0\n")
        self.assertEqual([name for name in os.listdir(s.inst) if ".tmp" in name], [])

    def test_made_immutable_during_a_step(self):
        s = self.s
        status, output, _ = s.run()
        if "Could not record revision 1.2" not in output:
            self.skipTest("the file system has no immutable files")
        self.assertIn("1.1 installed\nInstalling 1.2\n", output)
        self.assertTrue(output.endswith("Error: Could not record revision 1.2 in current.rev\n"
                                        "Update failed.  Current version is 1.1\n"), output)
        self.assertNotIn("1.2 installed", output)
        self.assertEqual(read(s.path("current.rev")), "1.1\n")
        self.assertEqual(self.runs_of_program(), 2)
        # The next run installs nothing again while the file stays as it is.
        status, output, _ = s.run()
        self.assertEqual(output, "Getting update index\n"
                                 "Error: Could not record revision 1.1 in current.rev\n"
                                 "Update failed.  Current version is 1.1\n")
        self.assertEqual(self.runs_of_program(), 2)
        self.assertEqual(sorted(listing(s.path("backup/1.1"))), ["%backup-record", "bin",
                                                                 "bin/tool", "data", "data/x",
                                                                 "linux"])


class RevisionLeftoversTest(unittest.TestCase):
    def test_temporary_revision_files_are_removed_and_nothing_else(self):
        s = scratch_for(self, "1.0")
        removed = ["current.rev.tmpAb3xZ9", "progress.upd.tmp000000"]
        kept = ["current.rev.tmpAb3xZ", "current.rev.tmpAb3xZ90", "progress.upd.tmp00000!",
                "update.rev.tmpAb3xZ9", "xcurrent.rev.tmpAb3xZ9", "current.rev.tmp"]
        for name in removed + kept:
            write(s.path(name), "left behind\n")
        os.makedirs(s.path("current.rev.tmpDIRECT"))
        write(os.path.join(s.repo, "update.rev"), "")
        status, output, _ = s.run()
        self.assertEqual(output, "Getting update index\nUp to date\n"
                                 "Update finished.  Current version is 1.0\n")
        present = os.listdir(s.inst)
        for name in removed:
            self.assertNotIn(name, present)
        for name in kept + ["current.rev.tmpDIRECT"]:
            self.assertIn(name, present)


if __name__ == "__main__":
    unittest.main(verbosity=2)
