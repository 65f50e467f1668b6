"""scanner-update-view --status as a monitoring check: its exit status (0
healthy, 1 needs attention, 2 the state cannot be read) and the "health"
and "reasons" of --status --json, for a healthy host, a last run that
failed, an unknown installed revision, an interrupted step, a host without
a successful run for longer than --max-age, and an unreadable record. The
same verdict for an account without root's rights (nobody, as the node
exporter or NRPE run), with backup/ closed to it: the figures of backup/
then come from the summary kept in the viewer's world-readable record."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import WITH_VIEWER, Scratch, read, run_viewer, write  # noqa: E402

STATE = ".scanner-update-view.state"
AS_NOBODY = ["runuser", "-u", "nobody", "--"]
DAY = 24 * 3600


def aged_record(text, seconds):
    """The viewer's record with its times moved `seconds` into the past."""
    lines = []
    for line in text.splitlines():
        key, value = line.split(" ", 1)
        if key in ("last_run", "last_success", "pending_checked"):
            value = str(int(value) - seconds)
        lines.append("%s %s\n" % (key, value))
    return "".join(lines)


class HealthTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.fresh()

    def fresh(self):
        """An installation updated to 1.2 by the viewer, its repository
        holding the two steps."""
        self.s = Scratch("1.0", WITH_VIEWER)
        self.addCleanup(self.s.close)
        # The account without rights must reach the installation.
        os.chmod(self.s.root, 0o755)
        self.s.add_step("1.0", "1.1", {"plugins/a.nasl": ("a\n", 0o644, None)})
        self.s.add_step("1.1", "1.2", {"plugins/b.nasl": ("b\n", 0o644, None)})
        run = run_viewer(self.s.inst, "--quiet", "file", self.s.repo)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))

    def verdict(self, *words, prefix=()):
        """(exit status of --status, its Health line, and of --status
        --json: health, reasons, the backup figures)."""
        text = run_viewer(self.s.inst, "--status", *words, prefix=prefix)
        self.assertEqual(text.stderr, "")
        health = [line for line in text.stdout.splitlines() if line.startswith("Health: ")]
        run = run_viewer(self.s.inst, "--status", "--json", *words, prefix=prefix)
        self.assertEqual((run.returncode, run.stderr), (text.returncode, ""))
        facts = json.loads(run.stdout)
        return (run.returncode, health, facts["health"], facts["reasons"],
                [facts[key] for key in ("backups", "backup_bytes", "backup_disk_bytes",
                                        "tmp_bytes", "tmp_disk_bytes", "oldest_backup")])

    # Each case changes the updated installation into a state.
    def failed_run(self):
        archive = self.s.add_step("1.2", "1.3", {"plugins/c.nasl": ("c\n", 0o644, None)})
        os.unlink(archive)
        self.assertEqual(run_viewer(self.s.inst, "--quiet", "file", self.s.repo).returncode, 1)

    def unknown_revision(self):
        write(self.s.path("current.rev"), "1\n")
        self.assertEqual(run_viewer(self.s.inst, "--quiet", "file", self.s.repo).returncode, 1)

    def interrupted_step(self):
        write(self.s.path("progress.upd"), "1.2 1.3 update-1.3.zip 10\n")

    def stale(self):
        write(self.s.path(STATE), aged_record(read(self.s.path(STATE)), 3 * DAY))

    def unreadable(self):
        write(self.s.path(STATE), "last_run yesterday\n")

    def test_the_verdict_of_each_state(self):
        cases = (
            # (name, change, --status words, exit status, health, reasons)
            ("healthy", None, (), 0, "ok", []),
            ("last run failed", self.failed_run, (), 1, "attention", ["last run failed"]),
            ("unknown revision", self.unknown_revision, (), 1, "attention", ["unknown revision"]),
            ("interrupted step", self.interrupted_step, (), 1, "attention", ["interrupted step"]),
            ("stale", self.stale, (), 1, "attention",
             ["no successful run for more than 2d"]),
            ("stale for 1d", self.stale, ("--max-age", "1d"), 1, "attention",
             ["no successful run for more than 1d"]),
            ("within --max-age", self.stale, ("--max-age", "4d"), 0, "ok", []),
            ("unreadable record", self.unreadable, (), 2, "unknown",
             ["cannot read %s" % STATE]),
        )
        for name, change, words, status, health, reasons in cases:
            with self.subTest(name):
                self.fresh()
                if change:
                    change()
                line = ["Health: %s (%s)" % (health, "; ".join(reasons))] if reasons else []
                as_root = self.verdict(*words)
                self.assertEqual(as_root[:4], (status, line, health, reasons))
                # Without root's rights, backup/ closed: the same verdict and
                # the same figures, from the summary.
                os.chmod(self.s.path("backup"), 0o700)
                closed = subprocess.run([*AS_NOBODY, "ls", self.s.path("backup")],
                                        capture_output=True, text=True)
                self.assertIn("Permission denied", closed.stderr)
                as_nobody = self.verdict(*words, prefix=AS_NOBODY)
                if change == self.unreadable:
                    # No record, so no summary: the same verdict, and why.
                    self.assertEqual((as_nobody[0], as_nobody[2], as_nobody[3][0]),
                                     (2, "unknown", reasons[0]))
                else:
                    self.assertEqual(as_nobody, as_root)

    def test_a_state_that_cannot_be_read(self):
        # An installed revision that the account may not read.
        os.chmod(self.s.path("current.rev"), 0o600)
        status, _, health, reasons, _ = self.verdict(prefix=AS_NOBODY)
        self.assertEqual((status, health, reasons), (2, "unknown", ["cannot read current.rev"]))
        # backup/ closed and no summary in the record.
        os.chmod(self.s.path("current.rev"), 0o644)
        os.chmod(self.s.path("backup"), 0o700)
        write(self.s.path(STATE), "".join(
            line + "\n" for line in read(self.s.path(STATE)).splitlines()
            if line.split(" ")[0] not in ("backups", "backup_bytes", "backup_disk_bytes",
                                          "tmp_bytes", "tmp_disk_bytes", "oldest_backup",
                                          "oldest_backup_time")))
        status, _, health, reasons, _ = self.verdict(prefix=AS_NOBODY)
        self.assertEqual((status, health, reasons),
                         (2, "unknown", ["cannot read backup/ or tmp/ (and no summary of "
                                         "them in .scanner-update-view.state)"]))

    def test_max_age_takes_durations_only(self):
        for word in ("2x", "d", "-1d", "1.5d", ""):
            with self.subTest(word=word):
                run = run_viewer(self.s.inst, "--status", "--max-age", word)
                self.assertEqual((run.returncode, run.stdout), (1, ""))
                self.assertIn("--max-age needs a", run.stderr)
        run = run_viewer(self.s.inst, "--max-age", "1d", "file", self.s.repo)
        self.assertEqual(run.returncode, 1)
        self.assertIn("--max-age goes with --status", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
