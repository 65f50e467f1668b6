"""Kills the updater at points spread over the install of a full image
(strace's fault injection: SIGKILL at the Nth write, rename or unlink) on a
host without current.rev, on a host at a revision the index no longer
lists and on a walked host that reinstalls beside the records of its steps;
after every kill the next plain run (the reinstall's too: progress.upd names
the image it finishes) ends with the data tree of the host that walked every
step, database records included, and the rollbacks of what it installed
bring back the tree the host had before."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
from full_image_test import data_tree, publish_image, walked_to, without_workspace  # noqa: E402
from rollback_fixtures import Installation  # noqa: E402

CALLS = ("write", "rename,renameat,renameat2", "unlink,unlinkat")
POINTS = 4  # kill points for each kind of call, spread over the run
REINSTALL = dict(os.environ, SCANNER_UPDATE_REINSTALL="1")


def copy_tree(source, target):
    """A copy with owners, modes and links kept."""
    shutil.rmtree(target, True)
    subprocess.run(["cp", "-a", source, target], check=True)


def count_calls(host, repository, calls, env):
    """How many calls of `calls` (names joined by commas) a whole run makes
    on a copy of `host`."""
    copy = host + "-count"
    copy_tree(host, copy)
    trace = host + "-trace"
    uf.run_updater(copy, "file", repository, prefix=uf.strace_words(calls, trace), timeout=300,
                   env=env)
    shutil.rmtree(copy)
    names = set(calls.split(","))
    with open(trace) as f:
        return sum(line.split("(", 1)[0] in names for line in f)


@unittest.skipUnless(uf.STRACE, "strace is needed to kill at fixed points")
class FullImageKillTest(unittest.TestCase):

    def assert_same_tree(self, got, expected, words):
        """Trees compared, a difference named by its paths (a diff of the
        contents would take minutes)."""
        differ = sorted(path for path in set(got) | set(expected)
                        if got.get(path) != expected.get(path))
        self.assertFalse(differ, "%s: %s" % (words, differ))

    def test_a_killed_image_install_ends_equal_to_the_walked_host_after_the_next_run(self):
        walked = walked_to(self, "1.3")
        repo = Installation("1.3")
        self.addCleanup(repo.close)
        publish_image(self, walked, repo.repo, "1.3")
        directory = ns.scratch_dir("full_image_kill")
        self.addCleanup(shutil.rmtree, directory, True)
        walked_records = subprocess.run(["./add_db", "-l", "vulndata"], cwd=walked.inst,
                                        check=True, capture_output=True, text=True).stdout
        # (the host, its revision, the environment of its runs, the rollbacks
        # back to its start)
        hosts = [("new", None, None, 1), ("unlisted", "0.9", None, 1),
                 ("reinstall", "1.3", REINSTALL, 1)]
        for name, revision, env, rollbacks in hosts:
            pristine = os.path.join(directory, "pristine-" + name)
            if name == "reinstall":
                copy_tree(walked_to(self, "1.3").inst, pristine)
                os.remove(os.path.join(pristine, "plugins/three.nasl"))
            else:
                uf.make_installation(pristine, revision, tools=uf.WITH_VIEWER)
            if name == "unlisted":
                # What the image replaces, and what it leaves.
                uf.write(os.path.join(pristine, "bin/tool"), "tool 0.9\n", 0o700)
                uf.write(os.path.join(pristine, "vulndata.idx"), "an old index\n")
                uf.write(os.path.join(pristine, "plugins/old.nasl"), "old 0.9\n")
            kills = 0
            for calls in CALLS:
                total = count_calls(pristine, repo.repo, calls, env)
                self.assertGreater(total, 0, calls)
                points = sorted({1 + total * k // POINTS for k in range(POINTS)} | {total})
                for when in points:
                    with self.subTest(host=name, calls=calls, when=when):
                        host = os.path.join(directory, "host")
                        copy_tree(pristine, host)
                        before = without_workspace(host)
                        killed = uf.run_killed(os.path.join(host, uf.UPDATER), calls, when,
                                               "file", repo.repo, timeout=300, env=env)
                        kills += killed.returncode != 0
                        result = uf.run_updater(host, "file", repo.repo)
                        if env and "Installing" not in result.stdout and \
                                data_tree(host) != data_tree(walked.inst):
                            # Killed before the image began (no progress.upd): the
                            # tree is as it was, and the repair is asked again.
                            self.assert_same_tree(without_workspace(host), before,
                                                  killed.stdout)
                            result = uf.run_updater(host, "file", repo.repo, env=env)
                        self.assertEqual(result.returncode, 0, result.stdout)
                        self.assertTrue(result.stdout.endswith(
                            "Update finished.  Current version is 1.3\n"), result.stdout)
                        data = data_tree(host)
                        if name == "unlisted":
                            self.assertEqual(data.pop("plugins/old.nasl")[3], b"old 0.9\n")
                        self.assert_same_tree(data, data_tree(walked.inst), result.stdout)
                        records = subprocess.run(["./add_db", "-l", "vulndata"], cwd=host,
                                                 check=True, capture_output=True,
                                                 text=True).stdout
                        self.assertEqual(records, walked_records)
                        # The image's backup is whole: the rollbacks bring back the start.
                        for number in range(rollbacks):
                            rollback = uf.run_viewer(host, "--rollback")
                            self.assertEqual(rollback.returncode, 0,
                                             rollback.stdout + rollback.stderr)
                        self.assert_same_tree(without_workspace(host), before,
                                              killed.stdout)
            # Most points fall within the run: the kills are real ones.
            self.assertGreater(kills, len(CALLS) * 2)


if __name__ == "__main__":
    unittest.main()
