"""A backlog that does not fit beside its backups: twelve steps of 1 MB on
a 10 MiB file system (a tmpfs mounted by the test). Without a retention
policy the run stops short of space, and the hint names --prune with the
bytes it would free (those a dry run of --prune shows); with
--keep-backups 3 the updater prunes within the policy between steps and
the same backlog finishes, three backups kept. Standard library only."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import (VIEWER, WITH_VIEWER, Scratch, build_tool, read,  # noqa: E402
                             run_viewer)

STEPS = 12
STEP_BYTES = 1000 * 1000
FILE_SYSTEM = "10m"
REVISIONS = ["1.%d" % number for number in range(STEPS + 1)]
DRY_TOTAL = re.compile(r"would remove \d+, freeing (\d+) bytes")
HINT = re.compile(r"hint: %s --prune --keep-backups 3 would free (\d+) bytes" % VIEWER)


def mount_small_file_system(path):
    """Mounts a tmpfs of FILE_SYSTEM at `path`; False when not allowed."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + FILE_SYSTEM, "tmpfs", path],
                          capture_output=True)
    return done.returncode == 0


class SpaceRetentionTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch(REVISIONS[0])
        self.addCleanup(self.scratch.close)
        self.small = tempfile.mkdtemp(prefix="small.", dir=self.scratch.root)
        if not mount_small_file_system(self.small):
            self.skipTest("a tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", self.small], check=True)
        self.inst = os.path.join(self.small, "inst")
        os.makedirs(self.inst)
        # Programs without their debugging sections, so that the file system
        # holds the steps and their backups and not the programs' symbols.
        for tool in WITH_VIEWER:
            subprocess.run(["strip", "-o", os.path.join(self.inst, tool), build_tool(tool)],
                           check=True)
        with open(os.path.join(self.inst, "current.rev"), "w") as revision:
            revision.write(REVISIONS[0] + "\n")
        for start, end in zip(REVISIONS, REVISIONS[1:]):
            self.scratch.add_raw_step(start, end, "update-%s.zip" % end,
                                      [("plugins/data.bin%644%0%0", os.urandom(STEP_BYTES)),
                                       ("linux%644%0%0", b"linux\n")])

    def backups(self):
        return sorted(os.listdir(os.path.join(self.inst, "backup")))

    def test_a_backlog_prunes_within_the_policy_and_finishes(self):
        repo = self.scratch.repo
        stopped = run_viewer(self.inst, "file", repo, merge_errors=True)
        self.assertNotEqual(stopped.returncode, 0, stopped.stdout)
        self.assertIn("Not enough free space to extract", stopped.stdout)
        reached = read(os.path.join(self.inst, "current.rev")).strip()
        self.assertNotEqual(reached, REVISIONS[-1])
        hint = HINT.search(stopped.stdout)
        self.assertTrue(hint, stopped.stdout)
        dry = run_viewer(self.inst, "--prune", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
        freeing = int(DRY_TOTAL.search(dry.stdout).group(1))
        self.assertEqual(int(hint.group(1)), freeing)
        self.assertGreaterEqual(freeing, STEP_BYTES)

        finished = run_viewer(self.inst, "--keep-backups", "3", "file", repo, merge_errors=True)
        self.assertEqual(finished.returncode, 0, finished.stdout)
        self.assertEqual(read(os.path.join(self.inst, "current.rev")), REVISIONS[-1] + "\n")
        self.assertEqual(self.backups(), sorted(REVISIONS[-4:-1]))
        with open(os.path.join(self.inst, "plugins/data.bin"), "rb") as data:
            self.assertEqual(len(data.read()), STEP_BYTES)


if __name__ == "__main__":
    unittest.main(verbosity=2)
