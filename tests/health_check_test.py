"""Health-checked updates end to end: scanner-update-view --check PROGRAM
against real installations and nginx serving the repository. A check that
fails after a two-step run leaves a tree equal to the start revision's and
a hold naming the steps; later runs (the viewer's and a plain updater's)
refuse with only the index fetched; a republished step (a new digest)
lifts the hold, is installed and checked. A hanging check is killed at its
time limit with its children; a check program that others may write is
refused before the run; a kill at every rename and unlink of the run that
rolls back (strace fault injection) ends, after the next run, at the start
revision with the hold in place. Standard library only."""

import hashlib
import json
import os
import re
import shutil
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import rollback_fixtures as rollback  # noqa: E402
import web_servers as ws  # noqa: E402
from update_fixtures import VIEWER, read, run_program, run_updater, strace_words, write  # noqa: E402

HOLD = ".scanner-update.hold"
STATE = ".scanner-update-view.state"
HTTP_HOST = "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT)
# The check: fails while the installation holds 1.2's readme (the step that
# breaks the scanner), logs every call with the step it was told of.
CHECK = """#!/bin/sh
echo "$SCANNER_UPDATE_FROM $SCANNER_UPDATE_TO $(cat current.rev)" >> %(log)s
echo "checking $(cat current.rev)"
if grep -q '^readme 1.2$' docs/readme; then
  echo "the engine does not start" >&2
  exit 3
fi
exit 0
"""
# A check that hangs, with a child of its own.
HANGING = """#!/bin/sh
sleep 1000 &
echo $! >> %(pids)s
echo waiting
wait
"""
# The calls by which the viewer changes the installation, each counted by
# strace on its own.
CHANGING_CALLS = ["rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def installed_tree(installation):
    """The tree but for the hold and the viewer's record of its runs,
    which a plain install has not."""
    return {path: entry for path, entry in rollback.tree(installation.inst).items()
            if path not in (HOLD, STATE)}


class Repository(rollback.Installation):
    """An installation at 1.0 and the repository of two steps up to 1.2,
    its index giving every archive's SHA-256, a check program beside it."""

    def __init__(self, check=CHECK):
        super().__init__("1.2")
        os.chmod(self.root, 0o755)
        self.check_log = os.path.join(self.root, "check.log")
        self.pids = os.path.join(self.root, "check.pids")
        self.check = os.path.join(self.root, "check")
        write(self.check, check % {"log": self.check_log, "pids": self.pids}, 0o755)
        self.write_index()

    def write_index(self):
        lines = []
        for start, end, _, _, _ in rollback.STEPS[:2]:
            archive = os.path.join(self.repo, "update-%s.zip" % end)
            lines.append("%s %s update-%s.zip %d %s\n" % (
                start, end, end, os.path.getsize(archive), digest(archive)))
        write(os.path.join(self.repo, "update.rev"), "".join(lines))

    def republish_second_step(self):
        """update-1.2.zip anew, its readme mended: a new digest."""
        start, end, files, records, program = rollback.STEPS[1]
        files = dict(files, **{"docs/readme": ("readme 1.2, mended\n", 0o444, rollback.OTHER)})
        with zipfile.ZipFile(os.path.join(self.repo, "update-1.2.zip"), "w") as archive:
            for name, data in rollback.step_entries(end, files, records, program):
                archive.writestr(name, data)
        self.write_index()

    def checks(self):
        """The calls of the check: (from, to, installed) each."""
        if not os.path.exists(self.check_log):
            return []
        return [tuple(line.split()) for line in read(self.check_log).splitlines()]

    def hold(self):
        return read(self.path(HOLD)).splitlines()


class HealthCheckTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("health_check")
        cls.webroot = os.path.join(cls.shared, "webroot")
        os.makedirs(cls.webroot)
        cls.ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, "user", "password")
        cls.nginx = ws.Nginx(cls.shared, cls.webroot, cls.ca, htpasswd, untrusted=False)
        cls.nginx.__enter__()
        start = rollback.Installation("1.0")
        try:
            cls.plain_start = installed_tree(start)
        finally:
            start.close()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.shared)

    def repository(self, check=CHECK):
        """A Repository served by nginx as /<name>."""
        repository = Repository(check)
        self.addCleanup(repository.close)
        self.served = "repo-%s" % os.path.basename(repository.root)
        os.symlink(repository.repo, os.path.join(self.webroot, self.served))
        self.addCleanup(os.remove, os.path.join(self.webroot, self.served))
        return repository

    def view(self, repository, *words):
        return repository.view(*words, "http", HTTP_HOST, self.served)

    def requests_during(self, action):
        """What `action` returns and the paths nginx served meanwhile."""
        before = len(self.nginx.requests())
        result = action()
        return result, [request[3] for request in self.nginx.requests()[before:]]

    def assert_at_start_and_held(self, repository, check="exit 3"):
        self.assertEqual(repository.installed(), "1.0")
        self.assertEqual(installed_tree(repository), self.plain_start)
        hold = repository.hold()
        self.assertEqual(hold[1], "revision 1.0")
        steps = [line.split() for line in hold if line.startswith("step ")]
        self.assertEqual([step[1:4] for step in steps],
                         [["1.0", "1.1", "update-1.1.zip"], ["1.1", "1.2", "update-1.2.zip"]])
        for step in steps:
            self.assertEqual(step[4], digest(os.path.join(repository.repo, step[3])))
        self.assertIn("check %s" % check, hold)

    def test_a_failed_check_rolls_back_holds_and_lifts_when_the_step_is_republished(self):
        repository = self.repository()
        log = os.path.join(repository.root, "view.log")
        run, served = self.requests_during(
            lambda: self.view(repository, "-v", "--log", log, "--check", repository.check))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        # The check's lines reach the run's log as well.
        self.assertRegex(read(log), r"(?m)^\S+: the engine does not start$")
        self.assertRegex(read(log), r"(?m)^\S+: Error: The check failed on 1\.2 \(exit 3\)$")
        lines = run.stdout.splitlines()
        for expected in ["1.2 installed", "Checking 1.2 with %s" % repository.check,
                         "checking 1.2", "the engine does not start",
                         "Error: The check failed on 1.2 (exit 3)",
                         "Rolling back 2 steps to 1.0",
                         "Checking the restored revision 1.0 with %s" % repository.check,
                         "checking 1.0",
                         "The check passed on the restored revision 1.0"]:
            self.assertIn(expected, lines, run.stdout)
        self.assertEqual(served, ["/%s/update.rev" % self.served,
                                  "/%s/update-1.1.zip" % self.served,
                                  "/%s/update-1.2.zip" % self.served])
        self.assertEqual(repository.checks(), [("1.0", "1.2", "1.2"), ("1.2", "1.0", "1.0")])
        self.assert_at_start_and_held(repository)

        status = repository.view("--status")
        self.assertEqual(status.returncode, 1)
        self.assertRegex(status.stdout, r"\nHeld: held at 1\.0 since [^:]+:\d\d:\d\dZ: the "
                         r"check failed after installing 1\.2 \(exit 3\); the steps are retried "
                         r"when the repository offers another archive")
        pending = repository.view("--pending", "http", HTTP_HOST, self.served)
        self.assertRegex(pending.stdout, r"(?m)^Held: held at 1\.0 since .*: the check failed after "
                         r"installing 1\.2 \(exit 3\); the steps are retried when the repository "
                         r"offers another archive for one of them, or after --release$")
        facts = json.loads(repository.view("--status", "--json").stdout)
        self.assertEqual((facts["held"], facts["hold_revision"], facts["health"]),
                         (True, "1.0", "attention"))
        self.assertEqual(facts["hold_reason"], "the check failed after installing 1.2 (exit 3)")

        # Later runs, the viewer's and a plain updater's from cron, refuse
        # with the index fetched and nothing else.
        warning = (r"held at 1\.0: the check failed after installing 1\.2 \(exit 3\) on "
                   r"\d{4}-\d\d-\d\dT[\d:]+Z; the steps are retried when the repository offers "
                   r"another archive for one of them, or after --release")
        for name, action in [
                ("viewer", lambda: self.view(repository, "--check", repository.check)),
                ("updater", lambda: run_updater(repository.inst, "http", HTTP_HOST,
                                                self.served))]:
            with self.subTest(run=name):
                run, served = self.requests_during(action)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertRegex(run.stdout, "(?m)^Warning: %s$" % warning)
                self.assertTrue(run.stdout.endswith("Update failed.  Current version is 1.0\n"),
                                run.stdout)
                self.assertEqual(served, ["/%s/update.rev" % self.served])
                self.assert_at_start_and_held(repository)
        self.assertEqual(len(repository.checks()), 2)

        # The publisher mends the step: a new digest for update-1.2.zip.
        repository.republish_second_step()
        run, served = self.requests_during(
            lambda: self.view(repository, "--check", repository.check))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("The repository offers another archive for the held step 1.1 -> 1.2: "
                      "the hold at 1.0 is lifted", run.stdout)
        self.assertIn("The check passed on 1.2", run.stdout)
        self.assertEqual(served, ["/%s/update.rev" % self.served,
                                  "/%s/update-1.1.zip" % self.served,
                                  "/%s/update-1.2.zip" % self.served])
        self.assertEqual(repository.installed(), "1.2")
        self.assertEqual(read(repository.path("docs/readme")), "readme 1.2, mended\n")
        self.assertFalse(os.path.exists(repository.path(HOLD)))
        self.assertEqual(repository.checks()[-1], ("1.0", "1.2", "1.2"))
        self.assertEqual(repository.view("--status").returncode, 0)

    def test_a_hanging_check_is_killed_with_its_children_at_the_time_limit(self):
        repository = self.repository(HANGING)
        run = self.view(repository, "-v", "--check", repository.check, "--check-timeout", "1")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("Error: The check failed on 1.2 (timed out after 1 s)", run.stdout)
        self.assertIn("Error: The check failed on the restored revision 1.0 (timed out after 1 s)",
                      run.stdout)
        self.assert_at_start_and_held(repository, "timed out after 1 s")
        pids = read(repository.pids).split()
        self.assertEqual(len(pids), 2)
        for pid in pids:
            # Gone, or a zombie its new parent has yet to reap: never running.
            try:
                state = read("/proc/%s/stat" % pid).rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                continue
            self.assertEqual(state, "Z", pid)

    def test_a_check_program_others_may_write_is_refused_before_the_run(self):
        repository = self.repository()
        for mode, says in [(0o757, "must not be writable by group or others"),
                           (0o775, "must not be writable by group or others")]:
            with self.subTest(mode=oct(mode)):
                os.chmod(repository.check, mode)
                run, served = self.requests_during(
                    lambda: self.view(repository, "--check", repository.check))
                self.assertEqual(run.returncode, 1)
                self.assertIn(says, run.stderr)
                self.assertEqual(served, [])
                self.assertEqual(repository.installed(), "1.0")
        run = repository.view("--check", "check", "http", HTTP_HOST, self.served)
        self.assertEqual(run.returncode, 1)
        self.assertIn("is no absolute path", run.stderr)
        self.assertEqual(repository.checks(), [])

    def test_a_kill_at_every_change_of_the_rollback_is_finished_by_the_next_run(self):
        # The viewer alone is traced: its own calls are the state file's,
        # the check marker's, the hold's and the rollback's.
        counted = self.repository()
        log = os.path.join(counted.root, "calls.log")
        run = run_program(counted.path(VIEWER), "--check", counted.check, "file", counted.repo,
                          prefix=strace_words(",".join(CHANGING_CALLS), log=log))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assert_at_start_and_held(counted)
        counts = dict.fromkeys(CHANGING_CALLS, 0)
        for line in read(log).splitlines():
            match = re.match(r"(\w+)\(", line)
            if match and match.group(1) in counts:
                counts[match.group(1)] += 1
        self.assertGreater(counts["unlink"] + counts["unlinkat"], 5, counts)
        self.assertLess(sum(counts.values()), 200, counts)
        cut_in_the_middle = 0
        for call, count in counts.items():
            for when in range(1, count + 1):
                with self.subTest(call=call, when=when):
                    repository = Repository()
                    try:
                        killed = repository.view("--check", repository.check, "file",
                                                 repository.repo, kill_at=(call, when))
                        self.assertNotEqual(killed.returncode, 0)
                        held = os.path.exists(repository.path(HOLD))
                        if held and repository.installed() != "1.0":
                            cut_in_the_middle += 1
                            # Cut in the middle: a plain updater from cron
                            # installs nothing, and says who finishes it.
                            plain = run_updater(repository.inst, "file", repository.repo)
                            self.assertEqual(plain.returncode, 1, plain.stdout)
                            self.assertIn("Error: The rollback to 1.0 after a failed check is "
                                          "unfinished: the next run of scanner-update-view "
                                          "finishes it; no step is installed", plain.stdout)
                            self.assertNotIn("Installing", plain.stdout)
                        again = repository.view("--check", repository.check, "file",
                                                repository.repo)
                        self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
                        self.assert_at_start_and_held(repository)
                        # Once held, never by installing a step again.
                        if held:
                            self.assertNotIn("Installing", again.stdout)
                    finally:
                        repository.close()
        # Some kills cut the rollback between its steps or inside one.
        self.assertGreater(cut_in_the_middle, 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
