"""Kills the updater at fixed points of the extraction of a large archive
(strace's fault injection: SIGKILL at the Nth write or rename) and checks
after every kill that each installed file is wholly the old or wholly the
new version, and that a plain run afterwards installs everything."""

import hashlib
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import STRACE, run_killed, run_updater, scratch_for, strace_words  # noqa: E402

FILES = 40
SIZE = 256 * 1024


def content(version, number):
    seed = ("%s-%d-" % (version, number)).encode()
    return (seed * (SIZE // len(seed) + 1))[:SIZE + number]


def digest(data):
    return hashlib.sha256(data).hexdigest()


@unittest.skipUnless(STRACE, "strace is needed to kill at fixed points")
class ExtractionKillTest(unittest.TestCase):
    def setUp(self):
        self.s = scratch_for(self, "3.0")
        entries = [("linux%644%0%0", "linux\n")]
        self.versions = {}
        for number in range(FILES):
            path = "data/f%02d.bin" % number
            new = content("new", number)
            entries.append((path + "%644%0%0", new))
            if number % 4 == 3:
                self.versions[path] = {None, digest(new)}  # added by the step
                continue
            old = content("old", number)
            os.makedirs(self.s.path("data"), exist_ok=True)
            with open(self.s.path(path), "wb") as f:
                f.write(old)
            self.versions[path] = {digest(old), digest(new)}
        self.s.add_raw_step("3.0", "3.1", "u31.zip", entries)

    def installed(self, path):
        try:
            with open(self.s.path(path), "rb") as f:
                return digest(f.read())
        except FileNotFoundError:
            return None

    def count_calls(self, calls):
        """How many times a whole run makes each of these system calls,
        counted on a copy of the installation (strace counts the calls of
        each system call on its own when it injects a fault)."""
        copy = self.s.inst + "-count"
        shutil.copytree(self.s.inst, copy, symlinks=True)
        trace = os.path.join(self.s.root, "trace")
        run_updater(copy, "file", self.s.repo, prefix=strace_words(calls, trace), timeout=300)
        shutil.rmtree(copy)
        counts = dict.fromkeys(calls.split(","), 0)
        with open(trace) as f:
            for line in f:
                name = line.split("(", 1)[0]
                if name in counts:
                    counts[name] += 1
        return counts

    def test_every_file_is_wholly_old_or_new_after_a_kill(self):
        # A file is put in place by a rename, or by an exchange with the old
        # file that is then removed.
        counts = self.count_calls("write,rename,renameat,renameat2,unlinkat")
        self.assertGreater(counts["write"], FILES)
        self.assertGreater(counts["rename"] + counts["renameat"] + counts["renameat2"], FILES)
        kill_points = []
        for calls, total in counts.items():
            # Points spread over the run, the extraction included.
            points = 10 if calls == "write" else 5
            kill_points += [(calls, 1 + total * k // points) for k in range(points) if total]
        pristine = self.s.inst + "-pristine"
        shutil.copytree(self.s.inst, pristine, symlinks=True)
        mixed = 0  # kills that came in the middle of the extraction
        for calls, when in kill_points:
            with self.subTest(calls=calls, when=when):
                # Every kill point starts from the installation at 3.0.
                shutil.rmtree(self.s.inst)
                shutil.copytree(pristine, self.s.inst, symlinks=True)
                run = run_killed(self.s.path("scanner-update"), calls, when, "file", self.s.repo,
                                 timeout=300)
                self.assertNotEqual(run.returncode, 0)
                with open(self.s.path("current.rev")) as f:
                    self.assertEqual(f.read(), "3.0\n")  # the run was killed
                states = set()
                for path, allowed in self.versions.items():
                    installed = self.installed(path)
                    self.assertIn(installed, allowed, path)
                    if installed is not None:
                        states.add(installed == digest(content("new", int(path[6:8]))))
                mixed += states == {True, False}
        self.assertGreater(mixed, 3)
        status, output, _ = self.s.run()
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.1")
        for number in range(FILES):
            self.assertEqual(self.installed("data/f%02d.bin" % number),
                             digest(content("new", number)))


if __name__ == "__main__":
    unittest.main()
