"""A three-step install interrupted at every phase, then run again.

The updater is killed (strace -e inject=SYSCALL:signal=SIGKILL:when=N, at
fixed system calls found in a trace of an uninterrupted run) while it
fetches an archive, copies a file into the backup directory, writes the
backup record, right after the backup, while it extracts, during each
merge, during the update program and right after current.rev is written.
The same phases are also met with the file system full: the updater is
stopped there (SIGSTOP through strace), a small tmpfs is filled up, the
updater goes on and fails, the space is freed and the run repeated.

After the rerun the tree and the database must equal an uninterrupted
install, every file in backup/<rev> must equal that revision's file byte
for byte with its mode, and no file of a newer revision may be in it."""

import ctypes
import os
import random
import re
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_fixtures as uf  # noqa: E402
from update_fixtures import STRACE, Scratch, vdb, write  # noqa: E402

TRACED = "write,copy_file_range,sendfile,splice,openat,rename,renameat,wait4,fchmod"
# The calls that may move a file's data, whichever the copy loop uses.
DATA_CALLS = ("write", "copy_file_range", "sendfile", "splice")
BIG = 96 * 1024
PROGRAM = "#!/bin/sh\necho \"update program $0\"\n"
REVISIONS = ["1.0", "1.1", "1.2", "1.3"]
RECORD = "%backup-record"


def big(seed):
    """BIG characters that compress poorly, so that an archive arrives in
    many blocks."""
    generator = random.Random(seed)
    return "".join(generator.choice(string.ascii_letters) for _ in range(BIG))


def build_fixture(root):
    """An installation at 1.0 and a repository of three steps; each step
    replaces files (a big one among them), adds files, merges one or two
    database files and runs an update program."""
    s = Scratch("1.0")
    s.merge_records({"CVE-1": "one", "CVE-2": "two"})
    write(s.path("data/big.bin"), big("1.0 big "), 0o640)
    write(s.path("bin/tool"), "tool 1.0\n", 0o700)
    write(s.path("etc/private.conf"), "secret 1.0\n", 0o600)
    write(s.path("plugins/kept.nasl"), "kept\n", 0o644)
    s.add_step("1.0", "1.1", program=PROGRAM,
               files={"data/big.bin": (big("1.1 big "), 0o644, (0, 0)),
                      "bin/tool": ("tool 1.1\n", 0o755, (0, 0)),
                      "plugins/a.nasl": ("a 1.1\n", 0o644, (0, 0))},
               databases=[vdb({"CVE-3": "three"})])
    s.add_step("1.1", "1.2", program=PROGRAM,
               files={"data/big.bin": (big("1.2 big "), 0o600, (0, 0)),
                      "plugins/a.nasl": ("a 1.2\n", 0o640, (0, 0)),
                      "etc/private.conf": ("secret 1.2\n", 0o600, (0, 0)),
                      "plugins/b.nasl": ("b 1.2\n", 0o644, (0, 0))},
               databases=[vdb({"CVE-2": "two again"}), vdb({"CVE-4": "four"})])
    s.add_step("1.2", "1.3", program=PROGRAM,
               files={"data/big.bin": (big("1.3 big "), 0o644, (0, 0)),
                      "bin/tool": ("tool 1.3\n", 0o750, (0, 0)),
                      "plugins/c.nasl": ("c 1.3\n", 0o644, (0, 0))},
               databases=[vdb({"CVE-5": "five"})])
    shutil.move(s.inst, os.path.join(root, "template"))
    shutil.move(s.repo, os.path.join(root, "repo"))
    s.close()
    with open(os.path.join(root, "repo", "update.rev")) as f:
        return f.read().splitlines(True)


def snapshot(inst, below=""):
    """Path -> (bytes, mode) of every regular file, without the scratch
    directories, the notes log, the fetched index and the lock."""
    files = {}
    top_dir = os.path.join(inst, below)
    for top, dirs, names in os.walk(top_dir):
        relative_top = os.path.relpath(top, top_dir)
        if not below and relative_top.split(os.sep)[0] in ("backup", "tmp"):
            continue
        for name in names:
            path = os.path.normpath(os.path.join(relative_top, name))
            if not below and path in ("UpdateNotes", "update.rev", ".scanner-update.lock"):
                continue
            with open(os.path.join(top, name), "rb") as f:
                files[path] = (f.read(), os.lstat(os.path.join(top, name)).st_mode & 0o7777)
    return files


def leftovers(inst):
    found = []
    for top, _, names in os.walk(inst):
        for name in names:
            if "%part" in name or re.fullmatch(r"(current\.rev|progress\.upd)\.tmp\w{6}", name):
                found.append(os.path.join(top, name))
    if os.path.exists(os.path.join(inst, "progress.upd")):
        found.append("progress.upd")
    return found


def run_updater(inst, repo, prefix=()):
    """A verbose install run from the repository."""
    return uf.run_updater(inst, "-v", "file", repo, prefix=prefix, timeout=300)


def run_killed(inst, repo, call, when):
    """The same run, killed at the updater's `when`th system call `call`
    (its children's calls count too)."""
    return uf.run_killed(os.path.join(inst, uf.UPDATER), call, when, "-v", "file", repo,
                         follow=True, quiet=True, timeout=300)


class KillPoint:
    """The updater's system call where it is interrupted: the `occurrence`
    of the calls named `calls` (a name, or a tuple of names of which the
    first that matches is taken) whose trace line `pattern` matches (the
    middle one when None), looked for after the line that `after` matches."""

    def __init__(self, name, calls, pattern, occurrence=0, after=None):
        self.name, self.pattern = name, pattern
        self.calls = calls if isinstance(calls, tuple) else (calls,)
        self.occurrence, self.after = occurrence, after
        self.call = self.calls[0]

    def invocation(self, lines):
        """N for strace's when=N: the call's number among the updater's
        calls of that name. Sets self.call to the name chosen."""
        start = 0
        if self.after:
            start = next(i for i, line in enumerate(lines) if re.search(self.after, line))
        for call in self.calls:
            matching = [i for i, line in enumerate(lines) if i >= start and
                        line.startswith(call + "(") and re.search(self.pattern, line)]
            if matching:
                self.call = call
                chosen = matching[len(matching) // 2 if self.occurrence is None
                                  else self.occurrence]
                return sum(1 for line in lines[:chosen + 1] if line.startswith(call + "("))
        raise AssertionError("no %s call matches %s" % ("/".join(self.calls), self.pattern))


def kill_points():
    points = []
    for index, (start, end) in enumerate(zip(REVISIONS, REVISIONS[1:])):
        q_end = re.escape(end)
        backup = r"backup/%s/" % re.escape(start)
        points += [
            KillPoint(end + " fetch", DATA_CALLS, r"tmp/%s/update\.zip>" % q_end, None),
            KillPoint(end + " backup copy", DATA_CALLS, backup + r"data/big\.bin%part", None),
            KillPoint(end + " database copy", "openat", backup + r"vulndata\.dat%part"),
            KillPoint(end + " backup record", ("rename", "renameat"), backup + re.escape(RECORD)),
            KillPoint(end + " after the backup", "openat", r"tmp/%s/update\.zip\", O_RDONLY" % q_end,
                      after=r"rename(at)?\(.*" + backup + re.escape(RECORD)),
            KillPoint(end + " extraction", DATA_CALLS, r"/traced/data/big\.bin(\.tmp\w{6})?>", None,
                      after=r"rename(at)?\(.*" + backup + re.escape(RECORD)),
            KillPoint(end + " progress.upd", "rename", r"progress\.upd\.tmp", index),
            KillPoint(end + " current.rev", "rename", r"current\.rev\.tmp", index + 1),
            KillPoint(end + " after current.rev", "write", r"^write\(1<.*\"%s installed" % q_end),
        ]
    # Every merge (four in all) and every update program: the updater is
    # killed while it waits for its child, which runs on to its end.
    for number in range(7):
        points.append(KillPoint("child %d" % (number + 1), "wait4", "", number))
    return points


class Fixture:
    """The repository, the installation's states at each revision, an
    uninterrupted install and the trace of one, shared by a test class."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="interrupted-install.")
        cls.index = build_fixture(cls.root)
        cls.repo = os.path.join(cls.root, "repo")
        cls.template = os.path.join(cls.root, "template")
        # The states of the installation at each revision, installed one
        # step per run; and the result of one uninterrupted run.
        cls.states = {"1.0": snapshot(cls.template)}
        stepwise = cls.fresh_installation("stepwise")
        for count, revision in enumerate(REVISIONS[1:], 1):
            cls.write_index(count)
            result = run_updater(stepwise, cls.repo)
            assert result.returncode == 0 and "Current version is " + revision in result.stdout
            cls.states[revision] = snapshot(stepwise)
        cls.write_index(len(REVISIONS) - 1)
        cls.reference = cls.fresh_installation("reference")
        result = run_updater(cls.reference, cls.repo)
        assert result.stdout.endswith("Update finished.  Current version is 1.3\n"), result.stdout
        cls.trace = cls.updater_trace()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def write_index(cls, steps):
        with open(os.path.join(cls.repo, "update.rev"), "w") as f:
            f.writelines(cls.index[:steps])

    @classmethod
    def fresh_installation(cls, name, parent=None):
        inst = os.path.join(parent or cls.root, name)
        shutil.rmtree(inst, ignore_errors=True)
        shutil.copytree(cls.template, inst, symlinks=True)
        return inst

    @classmethod
    def updater_trace(cls):
        """The traced calls of the updater itself in an uninterrupted run,
        one line each without the process id."""
        inst = cls.fresh_installation("traced")
        log = os.path.join(cls.root, "trace")
        result = run_updater(inst, cls.repo, uf.strace_words(TRACED, log, follow=True, quiet=True,
                                                             paths=True))
        assert result.returncode == 0, result.stderr
        with open(log) as f:
            lines = f.read().splitlines()
        updater = lines[0].split()[0]
        return [line.split(" ", 1)[1].lstrip() for line in lines
                if line.split()[0] == updater and not line.split(" ", 1)[1].lstrip().startswith(
                    ("---", "+++", "<..."))]

    def check_installation(self, inst, what):
        self.assertEqual(leftovers(inst), [], what)
        installed = snapshot(inst)
        expected = self.states["1.3"]
        self.assertEqual(sorted(installed), sorted(expected), what)
        for path, (data, mode) in expected.items():
            self.assertEqual(installed[path][1], mode, "%s: mode of %s" % (what, path))
            self.assertTrue(installed[path][0] == data, "%s: contents of %s" % (what, path))
        for start in REVISIONS[:-1]:
            saved = snapshot(inst, os.path.join("backup", start))
            reference = snapshot(self.reference, os.path.join("backup", start))
            self.assertEqual(sorted(saved), sorted(reference), "%s: backup/%s" % (what, start))
            for path, (data, mode) in saved.items():
                if path == RECORD:
                    self.assertEqual(data, reference[path][0], "%s: record of %s" % (what, start))
                    continue
                original = self.states[start].get(path)
                self.assertIsNotNone(original, "%s: backup/%s/%s did not exist at %s" %
                                     (what, start, path, start))
                self.assertEqual(mode, original[1], "%s: mode of backup/%s/%s" % (what, start, path))
                self.assertTrue(data == original[0], "%s: backup/%s/%s differs from %s's file" %
                                (what, start, path, start))

    def rerun_and_check(self, inst, what):
        result = run_updater(inst, self.repo)
        self.assertEqual(result.returncode, 0, what)
        self.assertTrue(result.stdout.endswith("Update finished.  Current version is 1.3\n"),
                        "%s: %s" % (what, result.stdout))
        self.check_installation(inst, what)


class InterruptedInstallTest(Fixture, unittest.TestCase):
    def test_an_uninterrupted_run_matches_the_stepwise_installs(self):
        self.check_installation(self.reference, "uninterrupted")

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_killed_at_every_phase_then_run_again(self):
        for point in kill_points():
            with self.subTest(point.name):
                when = point.invocation(self.trace)
                inst = self.fresh_installation("killed")
                killed = run_killed(inst, self.repo, point.call, when)
                self.assertNotIn("Current version is", killed.stdout, point.name)
                self.rerun_and_check(inst, point.name)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_a_copy_cut_short_is_never_taken_for_the_saved_file(self):
        # A kill at the third fchmod: while the first replaced file is saved.
        inst = self.fresh_installation("fchmod")
        run_killed(inst, self.repo, "fchmod", 3)
        self.rerun_and_check(inst, "killed at the third fchmod")


def enter_private_mount_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return False
    return subprocess.run(["mount", "--make-rprivate", "/"]).returncode == 0


def fill_up(directory):
    """Writes a file until the file system is full; its path."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        block = b"\0" * 65536
        for size in (65536, 4096, 512, 1):
            while True:
                try:
                    f.write(block[:size])
                except OSError:
                    break
    return path


@unittest.skipUnless(STRACE and os.geteuid() == 0, "needs strace, and root for a tmpfs")
class FullFileSystemTest(Fixture, unittest.TestCase):
    """The same phases met with a full file system: the updater is stopped
    there, the tmpfs filled, the updater continued; then the space is freed
    and the run repeated."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mounted = os.path.join(cls.root, "small")
        os.makedirs(cls.mounted)
        used = sum(os.path.getsize(os.path.join(top, name))
                   for top, _, names in os.walk(cls.template) for name in names)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (2 * used + (8 << 20)), "tmpfs",
                        cls.mounted], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.mounted])
        super().tearDownClass()

    def run_until_full(self, inst, point):
        """Runs the updater, stopped at the point; fills the file system,
        lets it go on to its end. Its output."""
        when = point.invocation(self.trace)
        read_end, write_end = os.pipe()
        stopping = uf.strace_words(point.call, "/dev/fd/%d" % write_end, kill_at=when,
                                   signal="SIGSTOP", follow=True, quiet=True)
        updater = subprocess.Popen(
            stopping + [os.path.join(inst, uf.UPDATER), "-v", "file", self.repo],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=(write_end,))
        os.close(write_end)
        filler = None
        with os.fdopen(read_end) as trace:
            for line in trace:
                if "--- stopped by SIGSTOP ---" in line:
                    # A child of the updater may meet its own N-th call first.
                    if filler is None:
                        filler = fill_up(self.mounted)
                    # Every thread of the updater reports the stop; the
                    # first SIGCONT lets them all go on, so a thread that has
                    # ended since (an extraction worker) is no longer there.
                    try:
                        os.kill(int(line.split()[0]), signal.SIGCONT)
                    except ProcessLookupError:
                        pass
        output = updater.communicate(timeout=300)[0].decode()
        self.assertIsNotNone(filler, point.name)
        os.unlink(filler)
        return output

    def test_the_file_system_full_at_every_phase_then_freed(self):
        for point in kill_points():
            with self.subTest(point.name):
                inst = self.fresh_installation("full", self.mounted)
                self.run_until_full(inst, point)
                self.rerun_and_check(inst, point.name + " (file system full)")
                shutil.rmtree(inst)


if __name__ == "__main__":
    # The test's mounts stay inside a mount namespace of its own.
    if os.geteuid() == 0:
        enter_private_mount_namespace()
    unittest.main(verbosity=2)
