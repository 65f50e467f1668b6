"""The viewer's --log tells the truth about every run: a run whose index
cannot be fetched, one that stands on a revision the index does not know
(exit status 1) and one that fails part way each end with a closing line
that says "Update failed", so that grep counts every failed run; the
warnings of a run are logged (a mirror that failed, the unknown revision);
and what pruning removed is logged, under --quiet too, and so is its
refusal, also for a later --prune, which adds to the log of the last run.
A run interrupted (as a service's stop or timeout ends it) is closed too.
Standard library only."""

import os
import re
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_helpers as vh  # noqa: E402
from update_fixtures import WITH_VIEWER, read, run_viewer, scratch_for, write  # noqa: E402

# Stands in for the updater where a run must hang until it is interrupted.
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_view_updater.py")

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}: ")
REVISIONS = ["1.%d" % number for number in range(0, 4)]


def logged(path):
    """The log's lines, each timestamp cut (every line of the viewer's and
    the updater's messages carries one)."""
    lines = []
    for line in read(path).splitlines():
        match = STAMP.match(line)
        lines.append(line[match.end():] if match else line)
    return lines


class RunLogTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.s = scratch_for(self, REVISIONS[0], WITH_VIEWER)
        for start, end in zip(REVISIONS, REVISIONS[1:]):
            self.s.add_step(start, end, {"plugins/%s.nasl" % end: ("%s\n" % end, 0o644, None),
                                         "plugins/grow.nasl": ("g" * 3000 + end, 0o644, None)})
        self.log = os.path.join(self.s.root, "logs", "view.log")
        os.makedirs(os.path.dirname(self.log))

    def view(self, *words, status=0):
        run = run_viewer(self.s.inst, *words)
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        return run

    def test_every_run_ends_with_a_closing_line_that_tells_how_it_ended(self):
        nowhere = os.path.join(self.s.root, "nowhere")
        broken = os.path.join(self.s.root, "broken")
        os.makedirs(broken)
        # The index names a second step whose archive is not there.
        with open(os.path.join(self.s.repo, "update.rev")) as f:
            write(os.path.join(broken, "update.rev"), f.read())
        os.link(os.path.join(self.s.repo, "update-1.1.zip"),
                os.path.join(broken, "update-1.1.zip"))
        # (name, repository, installed before, viewer status, the log's last
        # line, the updater's own closing line expected before it)
        cases = [
            ("index cannot be fetched", nowhere, "1.0", 1,
             "scanner-update-view: Update failed.  Current version is 1.0", None),
            ("a step fails part way", broken, "1.0", 1,
             "Update failed.  Current version is 1.1", None),
            ("unknown revision", self.s.repo, "0.9", 1,
             "scanner-update-view: Update failed.  Current version is 0.9 (not in the update "
             "index)", "Update finished.  Current version is 0.9"),
            ("finished", self.s.repo, "1.0", 0, "Update finished.  Current version is 1.3", None),
        ]
        failed = 0
        for name, repository, installed, status, last, before in cases:
            with self.subTest(name):
                write(self.s.path("current.rev"), installed + "\n")
                start = len(logged(self.log)) if os.path.exists(self.log) else 0
                run = self.view("--quiet", "--log", self.log, "file", repository, status=status)
                lines = logged(self.log)[start:]
                self.assertEqual(lines[0], "Getting update index")
                self.assertEqual(lines[-1], last, lines)
                if before:
                    self.assertIn(before, lines)
                    self.assertLess(lines.index(before), len(lines) - 1)
                failed += status != 0
                # grep "Update failed" counts every failed run once.
                self.assertEqual(sum("Update failed" in line for line in logged(self.log)),
                                 failed)
                # The screen under --quiet is as it was: no closing line of
                # the viewer's there.
                self.assertNotIn("scanner-update-view: Update", run.stdout + run.stderr)

    def test_the_warning_of_an_unknown_revision_is_logged(self):
        write(self.s.path("current.rev"), "0.9\n")
        run = self.view("--quiet", "--log", self.log, "file", self.s.repo, status=1)
        warning = [line for line in run.stderr.splitlines() if "warning:" in line]
        self.assertEqual(len(warning), 1, run.stderr)
        lines = logged(self.log)
        self.assertIn(warning[0], lines)
        self.assertTrue(warning[0].startswith("scanner-update-view: warning: the installed "
                                              "revision 0.9 "), warning)
        # Warned of, then closed as failed.
        self.assertEqual(lines.index(warning[0]), len(lines) - 2)

    def test_a_failed_mirror_is_logged_as_a_warning(self):
        mirrors = os.path.join(self.s.root, "mirrors.list")
        dead = os.path.join(self.s.root, "no-such-mirror")
        write(mirrors, "file %s\nfile %s\n" % (dead, self.s.repo), 0o600)
        self.view("--quiet", "--log", self.log, "mirrors", mirrors)
        lines = logged(self.log)
        self.assertIn("Warning: Mirror file %s failed: Could not retrieve the update database: "
                      "can't open file" % dead, lines)
        self.assertEqual(lines[-1], "Update finished.  Current version is 1.3")

    def test_pruning_is_logged_under_quiet_and_by_a_later_prune(self):
        run = self.view("--quiet", "--keep-backups", "2", "--log", self.log, "file", self.s.repo)
        # A quiet run shows the pruning as one line; the log keeps the list.
        self.assertRegex(run.stdout, r"^Pruned 1 backup, freed \d+ bytes\n$")
        self.assertEqual(run.stderr, "")
        lines = logged(self.log)
        finished = lines.index("Update finished.  Current version is 1.3")
        removed = [line.split(":")[0] for line in lines[finished + 1:]
                   if line.startswith("Removed backup/")]
        self.assertEqual(removed, ["Removed backup/1.0"])
        self.assertFalse(os.path.exists(self.s.path("backup/1.0")))
        self.assertRegex(lines[-2], r"^Pruned: removed \d+, freed \d+ bytes; backups kept: 2$")
        self.assertEqual(lines[-1], run.stdout.strip())

        # --prune takes no --log: it adds to the log of the last run the
        # lines it prints.
        start = len(lines)
        run = self.view("--prune", "--keep-backups", "1")
        self.assertIn("Removed backup/1.1: ", run.stdout)
        self.assertEqual(logged(self.log)[start:], run.stdout.splitlines())
        start = len(logged(self.log))
        run = self.view("--prune", "--dry-run", "--keep-backups", "0")
        self.assertIn("Dry run: nothing changed", run.stdout)
        self.assertEqual(logged(self.log)[start:], [])  # a dry run changes nothing
        # The refusal of a --prune that keeps every backup is logged as an error.
        write(self.s.path("current.rev"), "1.3x\n")
        run = self.view("--prune", status=1)
        refusal = [line for line in logged(self.log)[start:] if "Nothing pruned" in line]
        self.assertEqual(len(refusal), 1, logged(self.log)[start:])
        self.assertTrue(refusal[0].startswith("Error: Nothing pruned: the installed revision 1.3x "
                                              "is neither the start nor the end of any step"),
                        refusal)
        self.assertIn(refusal[0][len("Error: "):], run.stdout + run.stderr)


class InterruptedRunLogTest(unittest.TestCase):
    def test_a_run_ended_by_a_signal_is_closed_as_failed(self):
        directory = vh.scratch_installation(FAKE)
        self.addCleanup(shutil.rmtree, directory, True)
        write(os.path.join(directory, "current.rev"), "0001\n")
        log = os.path.join(directory, "view.log")
        status = vh.terminate_after_first_output(directory, ["--log", log, "file", "hang"])
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(logged(log)[-1], "scanner-update-view: Update failed.  Current version "
                                          "is 0001 (interrupted by signal %d)" % signal.SIGTERM)


if __name__ == "__main__":
    unittest.main(verbosity=2)
