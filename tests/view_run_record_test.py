"""The viewer's record of its runs when a run does not end as it should: a
run killed before its end (as a service's start timeout stops it) reads as
failed at the next --status and in the metrics, and a viewer killed while
it replaces its state file or the metrics file leaves no temporary file
behind once the next run has written them (the writers of those files sweep
what a killed writer left). Kills are injected with strace. Standard
library only."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import (STRACE, VIEWER, WITH_VIEWER, read, run_killed,  # noqa: E402
                             run_viewer, scratch_for)

STATE = ".scanner-update-view.state"
RENAMES = "rename,renameat,renameat2"


def leftovers(directory, target):
    """The temporary files of `target` in `directory`."""
    return sorted(name for name in os.listdir(directory) if name.startswith(target + ".tmp"))


@unittest.skipUnless(STRACE, "strace is needed to kill at fixed points")
class KilledViewerTest(unittest.TestCase):
    def setUp(self):
        self.s = scratch_for(self, "1.0", WITH_VIEWER)
        self.s.add_step("1.0", "1.1", {"plugins/a.nasl": ("a\n", 0o644, None)})
        self.viewer = self.s.path(VIEWER)

    def status(self):
        run = run_viewer(self.s.inst, "--status", "--json")
        return json.loads(run.stdout)

    def test_a_run_killed_before_its_end_reads_as_failed(self):
        # Killed as it starts the updater (its one fork), as a start timeout
        # would stop it at any point of the run.
        killed = run_killed(self.viewer, "clone,clone3,fork,vfork", 1, "file", self.s.repo)
        self.assertLess(killed.returncode, 0, killed.stdout + killed.stderr)
        facts = self.status()
        self.assertEqual(facts["last_outcome"], "failed", facts)
        self.assertIsInstance(facts["last_run_time"], int)
        self.assertIsNone(facts["last_success_time"])
        text = run_viewer(self.s.inst, "--status").stdout
        self.assertRegex(text, r"(?m)^Last run: .*, failed$")
        # The next run that ends records its own outcome.
        finished = run_viewer(self.s.inst, "file", self.s.repo)
        self.assertEqual(finished.returncode, 0, finished.stdout + finished.stderr)
        self.assertEqual(self.status()["last_outcome"], "success")
        self.assertNotIn("started", read(self.s.path(STATE)))

    def test_temporary_files_of_a_killed_writer_are_swept(self):
        metrics_dir = os.path.join(self.s.root, "metrics")
        os.makedirs(metrics_dir)
        metrics = os.path.join(metrics_dir, "scanner-update.prom")
        # The renames of a run: the state as the run starts, the state as it
        # ends, then the metrics; killed at the first and at the third.
        for when, directory, target in ((1, self.s.inst, STATE),
                                        (3, metrics_dir, "scanner-update.prom")):
            with self.subTest(target=target):
                killed = run_killed(self.viewer, RENAMES, when, "--metrics", metrics,
                                    "file", self.s.repo)
                self.assertLess(killed.returncode, 0, killed.stdout + killed.stderr)
                self.assertEqual(len(leftovers(directory, target)), 1,
                                 os.listdir(directory))
                run = run_viewer(self.s.inst, "--metrics", metrics, "file", self.s.repo)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(leftovers(directory, target), [])
                self.assertEqual(leftovers(self.s.inst, STATE), [])
                self.assertTrue(os.path.exists(os.path.join(directory, target)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
