"""scanner-update-view --rollback killed at every system call that changes
the installation (each rename, unlink, directory removal and sync of an
uninterrupted rollback, counted with strace), for the rollback of a step
that only replaced and added files and of one that also made new
directories. In every state a kill leaves, --status tells what
--rollback --dry-run then does (a rollback possible, an unfinished one to
finish, or none), and a rollback run again ends equal to a plain install of
the earlier revision: paths, bytes, modes and owners (a kill after the last
change leaves that state already). Standard library
only."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_rollback_test as rollback  # noqa: E402
from update_fixtures import VIEWER, run_program, strace_words  # noqa: E402

# The calls by which a rollback changes the installation or makes a change
# durable. strace counts each kind on its own, so a kill at the n-th one is
# "inject=<call>:signal=SIGKILL:when=<n>".
CHANGING_CALLS = ["rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "fsync"]
# The rollbacks killed: (the revision installed, the revision rolled back to).
# The step 1.1 -> 1.2 made plugins/deep/er, which its rollback removes.
ROLLBACKS = [("1.3", "1.2"), ("1.2", "1.1")]


def calls_made(installation):
    """How many times an uninterrupted rollback of `installation` makes each
    of CHANGING_CALLS; the installation is rolled back by it."""
    log = os.path.join(installation.root, "calls.log")
    run = run_program(installation.path(VIEWER), "--rollback",
                      prefix=strace_words(",".join(CHANGING_CALLS), log=log, follow=True))
    assert run.returncode == 0, run.stdout + run.stderr
    counts = dict.fromkeys(CHANGING_CALLS, 0)
    with open(log) as f:
        for line in f:
            match = re.match(r"(?:\d+ +)?(\w+)\(", line)
            if match and match.group(1) in counts:
                counts[match.group(1)] += 1
    return counts


def status_says(installation):
    """What the Rollback line of --status says: ("possible", revision),
    ("unfinished", revision) or ("refused", None)."""
    run = installation.view("--status")
    lines = dict(line.split(": ", 1) for line in run.stdout.splitlines())
    line = lines["Rollback"]
    match = re.fullmatch(r"possible, to (\S+)", line)
    if match:
        return "possible", match.group(1)
    match = re.fullmatch(r"unfinished, from \S+ to (\S+); run --rollback to finish it", line)
    if match:
        return "unfinished", match.group(1)
    assert line.startswith("not possible ("), line
    return "refused", None


def dry_run_does(installation):
    """What --rollback --dry-run says it would do, in the same terms."""
    run = installation.view("--rollback", "--dry-run")
    lines = run.stdout.splitlines()
    if run.returncode != 0:
        return "refused", None
    match = re.fullmatch(r"Would finish the rollback of the step (\S+) -> \S+", lines[0])
    if match:
        return "unfinished", match.group(1)
    match = re.fullmatch(r"Dry run: nothing changed; the current version would be (\S+)",
                         lines[-1])
    assert match, run.stdout
    return ("unfinished" if lines[0] == "Resuming an interrupted rollback" else "possible",
            match.group(1))


class RollbackKillStatesTest(unittest.TestCase):
    maxDiff = None

    def installation_at(self, revision):
        installation = rollback.Installation(revision)
        self.addCleanup(installation.close)
        if revision != "1.0":
            installation.update()
        return installation

    def plain_tree(self, revision):
        return rollback.tree(self.installation_at(revision).inst)

    def test_every_kill_state_is_told_alike_and_finishes_like_a_plain_install(self):
        states = 0
        for installed, earlier in ROLLBACKS:
            plain = self.plain_tree(earlier)
            counts = calls_made(self.installation_at(installed))
            self.assertGreater(sum(counts.values()), 0, counts)
            for call, count in counts.items():
                for when in range(1, count + 1):
                    with self.subTest(rollback=installed, call=call, when=when):
                        installation = self.installation_at(installed)
                        killed = installation.view("--rollback", kill_at=(call, when))
                        self.assertNotEqual(killed.returncode, 0, killed.stdout)
                        told = status_says(installation)
                        self.assertEqual(told, dry_run_does(installation))
                        finished = (installation.installed() == earlier and not os.path.exists(
                            installation.path(".scanner-update.rollback")))
                        if not finished:
                            self.assertIn(told, [("possible", earlier), ("unfinished", earlier)])
                            again = installation.view("--rollback")
                            self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
                            self.assertTrue(
                                again.stdout.endswith("Current version is %s\n" % earlier),
                                again.stdout)
                            self.assertEqual(installation.installed(), earlier)
                        self.assertEqual(rollback.tree(installation.inst), plain)
                        # Nothing is left unfinished, and both tell so.
                        told = status_says(installation)
                        self.assertEqual(told, dry_run_does(installation))
                        self.assertNotEqual(told[0], "unfinished")
                        states += 1
        # Some kills end the rollback before it changes anything, one only
        # after the last change (the final sync).
        self.assertGreater(states, 40)

if __name__ == "__main__":
    unittest.main(verbosity=2)
