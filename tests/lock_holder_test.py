"""A run that finds the installation lock taken names the process that
holds it and since when, as a line under "Another update is running" (a
cause line: the updater shows it with -v, the viewer in every mode); the
error itself stays as it was. The holder here is a real updater run, held
at its connection to a repository that the test accepts and leaves silent
until the second runs are done. A lock held by a process that is none of
the installation's programs is not named (retention_test.py)."""

import calendar
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import (RUN_TIMEOUT, UPDATER, WITH_VIEWER, run_updater,  # noqa: E402
                             run_viewer, scratch_for)

ERROR = "Error: Another update is running"


class LockHolderTest(unittest.TestCase):
    def test_a_second_run_names_the_running_one(self):
        s = scratch_for(self, "3.0", WITH_VIEWER)
        s.add_step("3.0", "3.1", {"plugins/a.nasl": ("a\n", 0o644, None)})
        inst = os.path.realpath(s.inst)
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(RUN_TIMEOUT)
            port = listener.getsockname()[1]
            before = int(time.time())
            first = subprocess.Popen([s.path(UPDATER), "ftp", "127.0.0.1:%d" % port, "pub"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
            try:
                # Connected: the lock is taken before the repository is reached.
                connection, _ = listener.accept()
                after = int(time.time()) + 1
                with connection:
                    holder = re.compile(
                        r"the lock %s is held by process %d \(%s\), running since (\S+)"
                        % (re.escape(os.path.join(inst, ".scanner-update.lock")), first.pid,
                           re.escape(os.path.join(inst, UPDATER))))
                    self.check_second_runs(s, holder, before, after)
            finally:
                try:
                    output, _ = first.communicate(timeout=RUN_TIMEOUT)
                finally:
                    if first.poll() is None:
                        first.kill()
                        first.wait()
        # The silent repository failed the first run, once left.
        self.assertIn("Error: Could not ", output)
        # With the lock free again, nothing is named.
        self.assertEqual(run_updater(s.inst, "-v", "file", s.repo).returncode, 0)

    def check_second_runs(self, s, holder, before, after):
        named = [
            # (what runs, its words, where the lines go)
            ("updater -v", run_updater, ["-v", "file", s.repo], "stdout"),
            ("viewer run", run_viewer, ["--quiet", "file", s.repo], "stdout"),
            ("viewer --prune", run_viewer, ["--prune"], "stdout"),
            ("viewer --rollback --dry-run", run_viewer, ["--rollback", "--dry-run"], "stdout"),
        ]
        for name, run, words, stream in named:
            with self.subTest(name):
                result = run(s.inst, *words)
                lines = getattr(result, stream).splitlines()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                at = lines.index(ERROR)
                match = holder.fullmatch(lines[at + 1])
                self.assertTrue(match, lines)
                started = calendar.timegm(time.strptime(match.group(1), "%Y-%m-%dT%H:%M:%SZ"))
                self.assertTrue(before - 1 <= started <= after, (before, started, after))
        # The updater's plain output is as it always was.
        plain = run_updater(s.inst, "file", s.repo)
        self.assertEqual((plain.returncode, plain.stdout, plain.stderr), (1, ERROR + "\n", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
