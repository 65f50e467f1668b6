"""scanner-update-view --keep-backups N and --prune [--dry-run]: ten steps
installed by the real updater leave ten backup directories and ten empty
step directories in tmp/; pruning keeps exactly the backups of the last N
installed steps (by the chain of their records), reports every removal with
the bytes it freed (checked against a twin installation measured before),
leaves a rollback of the installed revision possible, changes nothing in a
dry run or while another process holds the installation lock, keeps
everything with 0, and never follows a symbolic link planted in backup/ or
tmp/ out of the installation. Standard library only."""

import fcntl
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rollback_fixtures import NOT_COMPARED, tree  # noqa: E402
from update_fixtures import (RUN_TIMEOUT, VIEWER, WITH_VIEWER, Scratch, run_viewer,  # noqa: E402
                             write)

# Eleven revisions whose names sort otherwise than the steps ("1.10" before
# "1.8"), so that an order by name cannot pass for the order of the steps.
REVISIONS = ["1.%d" % number for number in range(8, 19)]
FIRST, LAST = REVISIONS[0], REVISIONS[-1]
STEPS = list(zip(REVISIONS, REVISIONS[1:]))
WORK_DIRS = ("backup", "tmp")
# The viewer's record of its last run, which holds the run's time.
VIEWER_STATE = ".scanner-update-view.state"
REMOVED = re.compile(r"(Removed|Would remove) (\S+): (\d+) bytes")
TOTAL = re.compile(r"Pruned: removed (\d+), freed (\d+) bytes; backups kept: (\d+)")
DRY_TOTAL = re.compile(r"Dry run: nothing changed; would remove (\d+), freeing (\d+) bytes; "
                       r"backups kept: (\d+)")


def step_files(end):
    """Files of the step reaching `end`: one replaced on every step, growing,
    so that each backup directory has a size of its own, and one added."""
    number = int(end.split(".")[1])
    return {"plugins/grow.nasl": ("g" * (1000 * number) + "\n", 0o644, None),
            "plugins/new-%s.nasl" % end: ("new %s\n" % end, 0o644, None),
            "bin/tool": ("tool %s\n" % end, 0o755, None)}


def installation_with_steps(last):
    """An installation at FIRST whose repository holds the steps up to `last`."""
    s = Scratch(FIRST, WITH_VIEWER)
    write(s.path("plugins/grow.nasl"), "g\n")
    write(s.path("bin/tool"), "tool 1.0\n", 0o755)
    for start, end in STEPS[:REVISIONS.index(last)]:
        s.add_step(start, end, step_files(end))
    return s


def bytes_below(path):
    """The sizes of the files and links below `path`, added."""
    total = 0
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            entry = os.path.join(top, name)
            if not os.path.isdir(entry) or os.path.islink(entry):
                total += os.lstat(entry).st_size
    return total


def work_dir_sizes(s):
    """relative path -> bytes, for every directory in backup/ and tmp/."""
    sizes = {}
    for top in WORK_DIRS:
        for name in os.listdir(s.path(top)):
            sizes["%s/%s" % (top, name)] = bytes_below(s.path("%s/%s" % (top, name)))
    return sizes


def installed_tree(s):
    """The installation's tree without its working directories, logs and
    the viewer's record."""
    return {path: entry for path, entry in tree(s.inst).items()
            if path.split("/")[0] not in WORK_DIRS + tuple(NOT_COMPARED) + (VIEWER_STATE,)}


def removals(output):
    """path -> bytes of the removal lines, and the numbers of the total line."""
    lines = output.splitlines()
    found = {}
    for line in lines[:-1]:
        match = REMOVED.fullmatch(line)
        assert match, output
        found[match.group(2)] = int(match.group(3))
    total = (TOTAL.fullmatch(lines[-1]) or DRY_TOTAL.fullmatch(lines[-1]))
    assert total, output
    return found, tuple(int(number) for number in total.groups())


class RetentionTest(unittest.TestCase):
    maxDiff = None

    def installation(self, last=LAST, updated=True):
        s = installation_with_steps(last)
        self.addCleanup(s.close)
        if updated:
            run = run_viewer(s.inst, "file", s.repo)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return s

    def test_keep_three_of_ten_steps_after_the_run(self):
        # A twin, updated without pruning, measures what pruning removes.
        twin = self.installation()
        sizes = work_dir_sizes(twin)
        self.assertEqual(sorted(os.listdir(twin.path("backup"))), sorted(REVISIONS[:-1]))

        s = self.installation(updated=False)
        metrics = os.path.join(s.root, "scanner-update.prom")
        run = run_viewer(s.inst, "--keep-backups", "3", "--metrics", metrics, "file", s.repo)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Update finished.  Current version is %s\n" % LAST, run.stdout)
        pruning = run.stdout[run.stdout.index("Update finished."):].split("\n", 1)[1]
        removed, total = removals(pruning)

        kept = ["backup/%s" % revision for revision in REVISIONS[-4:-1]]
        self.assertEqual(sorted(os.listdir(s.path("backup"))), sorted(REVISIONS[-4:-1]))
        self.assertEqual(os.listdir(s.path("tmp")), [])
        expected = {path: size for path, size in sizes.items() if path not in kept}
        self.assertEqual(removed, expected)
        self.assertEqual(total, (len(expected), sum(expected.values()), 3))
        self.assertGreater(total[1], 0)
        # The metrics, written after the pruning, count what is left.
        with open(metrics) as f:
            values = dict(line.rsplit(" ", 1) for line in f.read().splitlines()
                          if not line.startswith("#"))
        self.assertEqual(values["scanner_update_backups"], "3")
        self.assertEqual(int(values["scanner_update_backup_bytes"]),
                         sum(sizes[path] for path in kept))
        # What is kept is the twin's backup, whole.
        for path in kept:
            self.assertEqual(tree(s.path(path)), tree(twin.path(path)), path)

        # The rollback of the installed revision still works and gives the
        # tree of a plain install to the revision before.
        earlier = self.installation(REVISIONS[-2])
        rollback = run_viewer(s.inst, "--rollback")
        self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
        self.assertTrue(rollback.stdout.endswith("Current version is %s\n" % REVISIONS[-2]),
                        rollback.stdout)
        self.assertEqual(installed_tree(s), installed_tree(earlier))

    def test_the_dry_run_shows_the_same_and_changes_nothing(self):
        s = self.installation()
        # The oldest backups look the newest: the steps decide, not the times.
        for number, revision in enumerate(REVISIONS[:-1]):
            os.utime(s.path("backup/" + revision), (2000000000 - number, 2000000000 - number))
        before = tree(s.root)
        # Without --keep-backups, --prune keeps three.
        dry = run_viewer(s.inst, "--prune", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
        self.assertEqual(dry.stderr, "")
        self.assertEqual(tree(s.root), before)
        self.assertIn("Would remove backup/%s: " % FIRST, dry.stdout)
        would, dry_total = removals(dry.stdout)

        real = run_viewer(s.inst, "--prune", "--keep-backups", "3")
        self.assertEqual(real.returncode, 0, real.stdout + real.stderr)
        done, total = removals(real.stdout)
        self.assertEqual(done, would)
        self.assertEqual(total, dry_total)
        self.assertEqual(sorted(os.listdir(s.path("backup"))), sorted(REVISIONS[-4:-1]))
        self.assertEqual(dry.stdout.replace("Would remove", "Removed").splitlines()[:-1],
                         real.stdout.splitlines()[:-1])

        # Once pruned, nothing is left to remove.
        again = run_viewer(s.inst, "--prune")
        self.assertEqual((again.returncode, again.stdout),
                         (0, "Pruned: removed 0, freed 0 bytes; backups kept: 3\n"))

    def test_a_prune_while_another_process_holds_the_lock_changes_nothing(self):
        s = self.installation()
        before = tree(s.root)
        with open(s.path(".scanner-update.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            for words in (["--prune"], ["--prune", "--dry-run"], ["--prune", "--keep-backups", "1"]):
                with self.subTest(words=words):
                    run = run_viewer(s.inst, *words)
                    self.assertEqual((run.returncode, run.stdout),
                                     (1, "Error: Another update is running\n"))
                    self.assertEqual(tree(s.root), before)
        # Once the lock is free the same prune goes through.
        self.assertEqual(run_viewer(s.inst, "--prune").returncode, 0)
        self.assertEqual(len(os.listdir(s.path("backup"))), 3)

    def test_keep_backups_0_keeps_every_backup(self):
        s = self.installation(updated=False)
        run = run_viewer(s.inst, "--quiet", "--keep-backups", "0", "file", s.repo)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual(sorted(os.listdir(s.path("backup"))), sorted(REVISIONS[:-1]))
        # The empty step directories of tmp/ went all the same.
        self.assertEqual(os.listdir(s.path("tmp")), [])
        run = run_viewer(s.inst, "--prune", "--keep-backups", "0")
        self.assertEqual(run.stdout, "Pruned: removed 0, freed 0 bytes; backups kept: 10\n")

    def test_quiet_runs_sum_up_and_every_list_is_in_revision_order(self):
        gone = ["backup/%s" % revision for revision in REVISIONS[:-4]]
        quiet = self.installation(updated=False)
        run = run_viewer(quiet.inst, "--quiet", "--keep-backups", "3", "file", quiet.repo)
        self.assertEqual((run.returncode, run.stderr), (0, ""), run.stdout)
        summary = re.fullmatch(r"Pruned %d backups, freed (\d+) bytes\n" % len(gone), run.stdout)
        self.assertTrue(summary, run.stdout)
        # With -v the list comes first, in revision order (1.9 before 1.10),
        # and adds up to the summary.
        listed = self.installation(updated=False)
        run = run_viewer(listed.inst, "--quiet", "-v", "--keep-backups", "3", "file", listed.repo)
        self.assertEqual((run.returncode, run.stderr), (0, ""), run.stdout)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[-1], summary.group(0).rstrip("\n"))
        removed = [REMOVED.fullmatch(line) for line in lines if line.startswith("Removed ")]
        self.assertTrue(removed and all(removed), run.stdout)
        self.assertEqual([match.group(2) for match in removed
                          if match.group(2).startswith("backup/")], gone)
        self.assertEqual(sum(int(match.group(3)) for match in removed),
                         int(summary.group(1)))
        # --prune lists the backups in the same order.
        s = self.installation()
        dry = run_viewer(s.inst, "--prune", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
        self.assertEqual([line.split(":")[0] for line in dry.stdout.splitlines()
                          if line.startswith("Would remove backup/")],
                         ["Would remove " + path for path in gone])

    def test_under_the_journal_removals_are_information_and_refusals_errors(self):
        s = self.installation()
        journal = os.path.join(s.root, "journal")

        def run_in_journal(*words):
            with open(journal, "w") as stream:
                info = os.fstat(stream.fileno())
                env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (info.st_dev, info.st_ino))
                # The journal is the viewer's standard output itself, not a pipe.
                run = subprocess.run([s.path(VIEWER), *words], stdin=subprocess.DEVNULL,
                                     stdout=stream, stderr=subprocess.STDOUT, env=env,
                                     timeout=RUN_TIMEOUT)
            with open(journal) as f:
                return run.returncode, f.read().splitlines()

        with open(s.path(".scanner-update.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.assertEqual(run_in_journal("--prune"),
                             (1, ["<3>Error: Another update is running"]))
        status, lines = run_in_journal("--prune")
        self.assertEqual(status, 0)
        self.assertEqual(len(lines), len(REVISIONS[:-4]) + len(REVISIONS[1:]) + 1, lines)
        for line in lines[:-1]:
            self.assertRegex(line, r"^<6>Removed (backup|tmp)/\S+: \d+ bytes$")
        self.assertRegex(lines[-1], r"^<6>Pruned: removed \d+, ")

    def test_no_pruning_after_a_failed_run(self):
        s = self.installation(updated=False)
        os.remove(os.path.join(s.repo, "update-%s.zip" % LAST))
        run = run_viewer(s.inst, "--keep-backups", "1", "file", s.repo)
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertNotIn("Pruned", run.stdout)
        self.assertEqual(sorted(os.listdir(s.path("backup"))), sorted(REVISIONS[:-2]))

    def test_links_planted_in_backup_and_tmp_are_not_followed(self):
        s = self.installation()
        outside = os.path.join(s.root, "outside")
        write(os.path.join(outside, "precious"), "precious\n")
        write(os.path.join(outside, "update.zip.tmpAbC123"), "looks like a leftover\n")
        os.makedirs(os.path.join(outside, "empty"))
        first, second, third = REVISIONS[:3]
        links = {
            "backup/0.9": outside,                         # a backup that is a link
            "backup/%s/plugins/away" % first: outside,     # inside a backup that goes
            "backup/%s/plugins" % second: outside,         # a directory of one, replaced
            "tmp/9.9": os.path.join(outside, "empty"),     # an empty step directory
            "tmp/%s/away" % third: outside,                # inside a step directory
            "tmp/x.tmpAbC123": os.path.join(outside, "precious"),  # a leftover's name
        }
        os.rename(s.path("backup/%s/plugins" % second),
                  s.path("backup/%s/plugins.real" % second))
        for link, target in links.items():
            os.symlink(target, s.path(link))
        outside_before = tree(outside)

        run = run_viewer(s.inst, "--prune")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(tree(outside), outside_before)
        # The backups that went took their links with them; the links in
        # backup/ and tmp/ themselves are no backups or leftovers to remove.
        self.assertFalse(os.path.lexists(s.path("backup/" + first)))
        self.assertFalse(os.path.lexists(s.path("backup/" + second)))
        self.assertEqual(sorted(os.listdir(s.path("backup"))), sorted(["0.9"] + REVISIONS[-4:-1]))
        self.assertEqual(sorted(os.listdir(s.path("tmp"))), sorted([third, "9.9", "x.tmpAbC123"]))
        self.assertEqual(os.listdir(s.path("tmp/" + third)), ["away"])

    def test_a_revision_the_records_or_the_index_do_not_prove_keeps_every_backup(self):
        """A mistyped current.rev, and a repository whose index no longer
        holds the installed revision: the service's run, --prune and its dry
        run keep every backup and say why; with the revision right again
        the backups are all there for a rollback and pruning goes ahead."""
        def mistyped(s):
            write(s.path("current.rev"), LAST.replace(".", "") + "\n")

        def trimmed(s):
            # The publisher moved on and dropped every step the host knows.
            write(os.path.join(s.repo, "update.rev"), "2.0 2.1 update-2.1.zip 10\n")

        for name, fault in (("mistyped", mistyped), ("trimmed", trimmed)):
            with self.subTest(name):
                s = self.installation()
                fault(s)
                backups = sorted(os.listdir(s.path("backup")))
                self.assertEqual(backups, sorted(REVISIONS[:-1]))
                runs = [run_viewer(s.inst, "--quiet", "--keep-backups", "3", "file", s.repo),
                        run_viewer(s.inst, "--prune", "--dry-run"),
                        run_viewer(s.inst, "--prune", "--dry-run", "--keep-backups", "1"),
                        run_viewer(s.inst, "--prune")]
                for run in runs:
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertNotIn("Would remove", run.stdout)
                    self.assertNotIn("Removed", run.stdout)
                    self.assertRegex(run.stdout + run.stderr,
                                     r"Nothing pruned: .*every backup is kept")
                    self.assertEqual(sorted(os.listdir(s.path("backup"))), backups)
                write(s.path("current.rev"), LAST + "\n")
                rollback = run_viewer(s.inst, "--rollback", "--dry-run")
                self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
                if name == "mistyped":
                    pruned = run_viewer(s.inst, "--prune")
                    self.assertEqual(pruned.returncode, 0, pruned.stdout + pruned.stderr)
                    self.assertEqual(sorted(os.listdir(s.path("backup"))),
                                     sorted(REVISIONS[-4:-1]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
