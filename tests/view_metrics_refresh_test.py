"""The metrics after the actions that change an installation: --rollback
and --prune rewrite the metrics file the last update run wrote (recorded in
the viewer's state), so that it equals --status --json at once rather than
after the next night's run; consecutive failed runs and the last run's
duration are counted; and the disk figures of backup/ and tmp/ are the
space the file system allocates, equal to du's for 300 small backups."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import WITH_VIEWER, Scratch, read, run_viewer, write  # noqa: E402
from view_metrics_test import metric, parse_exposition  # noqa: E402

REVISIONS = ["1.%d" % number for number in range(0, 5)]


def du_bytes(path):
    """The bytes du allocates to the tree at `path`."""
    run = subprocess.run(["du", "-s", "-B1", path], capture_output=True, text=True, check=True)
    return int(run.stdout.split()[0])


class MetricsRefreshTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.s = Scratch(REVISIONS[0], WITH_VIEWER)
        self.addCleanup(self.s.close)
        for start, end in zip(REVISIONS, REVISIONS[1:]):
            self.s.add_step(start, end, {"plugins/%s.nasl" % end: ("%s\n" % end, 0o644, None),
                                         "plugins/grow.nasl": ("g" * 5000 + end, 0o644, None)})
        self.metrics = os.path.join(self.s.root, "collector", "scanner-update.prom")
        os.makedirs(os.path.dirname(self.metrics))

    def status_json(self):
        run = run_viewer(self.s.inst, "--status", "--json")
        self.assertEqual(run.stderr, "")
        return json.loads(run.stdout)

    def assert_metrics_are_the_status(self):
        samples = parse_exposition(self, read(self.metrics))
        facts = self.status_json()
        for name, key in (("backups", "backups"), ("backup_bytes", "backup_bytes"),
                          ("backup_disk_bytes", "backup_disk_bytes"),
                          ("tmp_disk_bytes", "tmp_disk_bytes"),
                          ("consecutive_failed_runs", "failed_runs"),
                          ("last_run_duration_seconds", "last_run_duration_seconds")):
            self.assertEqual(metric(samples, name), facts[key], name)
        revisions = [labels for (name, labels) in samples
                     if name == "scanner_update_installed_revision_info"]
        self.assertEqual(revisions, [(("revision", '"%s"' % facts["revision"]),)])
        return facts

    def test_rollback_and_prune_refresh_the_metrics(self):
        run = run_viewer(self.s.inst, "--quiet", "--metrics", self.metrics, "file", self.s.repo)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual(self.assert_metrics_are_the_status()["revision"], REVISIONS[-1])

        run = run_viewer(self.s.inst, "--rollback")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        facts = self.assert_metrics_are_the_status()
        self.assertEqual((facts["revision"], facts["backups"]), (REVISIONS[-2], 3))

        run = run_viewer(self.s.inst, "--prune", "--keep-backups", "1")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        facts = self.assert_metrics_are_the_status()
        self.assertEqual(facts["backups"], 1)
        self.assertEqual(facts["backup_disk_bytes"], du_bytes(self.s.path("backup")))

        # A dry run changes nothing, and the metrics stay as they were.
        before = os.stat(self.metrics).st_ino
        run = run_viewer(self.s.inst, "--prune", "--dry-run", "--keep-backups", "0")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(os.stat(self.metrics).st_ino, before)

    def test_failed_runs_in_a_row_are_counted(self):
        archive = os.path.join(self.s.repo, "update-%s.zip" % REVISIONS[1])
        os.rename(archive, archive + ".away")
        for count in (1, 2):
            run = run_viewer(self.s.inst, "--quiet", "--metrics", self.metrics, "file", self.s.repo)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertEqual(self.assert_metrics_are_the_status()["failed_runs"], count)
        os.rename(archive + ".away", archive)
        run = run_viewer(self.s.inst, "--quiet", "--metrics", self.metrics, "file", self.s.repo)
        self.assertEqual(run.returncode, 0, run.stdout)
        facts = self.assert_metrics_are_the_status()
        self.assertEqual(facts["failed_runs"], 0)
        self.assertGreaterEqual(facts["last_run_duration_seconds"], 0)

    def test_disk_figures_equal_du_for_300_small_backups(self):
        run = run_viewer(self.s.inst, "--quiet", "file", self.s.repo)
        self.assertEqual(run.returncode, 0, run.stdout)
        # Backups of a long history, each a few bytes: far more space than
        # bytes. A file linked twice is counted once, as du does.
        for number in range(300):
            write(self.s.path("backup/r%d/plugins/small.nasl" % number), "r%d\n" % number)
        os.link(self.s.path("backup/r0/plugins/small.nasl"), self.s.path("backup/r0/twice"))
        write(self.s.path("tmp/update.zip.tmpAbC123"), "left over\n")
        facts = self.status_json()
        self.assertEqual(facts["backups"], 304)
        self.assertEqual(facts["backup_disk_bytes"], du_bytes(self.s.path("backup")))
        self.assertEqual(facts["tmp_disk_bytes"], du_bytes(self.s.path("tmp")))
        self.assertGreater(facts["backup_disk_bytes"], 10 * facts["backup_bytes"])
        status = run_viewer(self.s.inst, "--status").stdout
        self.assertIn("bytes (%d bytes on disk), oldest" % facts["backup_disk_bytes"], status)
        # Pruned to the last step's backup: du's figure again.
        run = run_viewer(self.s.inst, "--prune", "--keep-backups", "1")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        facts = self.status_json()
        self.assertEqual(facts["backups"], 1)
        self.assertEqual(facts["backup_disk_bytes"], du_bytes(self.s.path("backup")))
        self.assertEqual(facts["tmp_disk_bytes"], du_bytes(self.s.path("tmp")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
