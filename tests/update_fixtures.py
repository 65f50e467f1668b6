"""Scratch installations and repositories for end-to-end tests: the one
installation builder (copies of the built programs, current.rev, trusted
keys), the one way to run a program of an installation (the updater, the
viewer), the strace command that traces a run or kills it at a chosen system
call, and a local repository whose steps are built with build/make-update.
Standard library only."""

import os
import shutil
import subprocess
import tempfile
import zipfile

BUILD_DIR = os.environ.get("BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build")
STRACE = shutil.which("strace")
UPDATER = "scanner-update"
VIEWER = "scanner-update-view"
INSTALLED_TOOLS = (UPDATER, "add_db")
WITH_VIEWER = INSTALLED_TOOLS + (VIEWER,)
RUN_TIMEOUT = 120


def build_tool(name):
    return os.path.join(BUILD_DIR, name)


def make_installation(directory, revision="3.0", tools=INSTALLED_TOOLS, updater=None,
                      trusted_keys=()):
    """Makes directory an installation at `revision` (no current.rev when
    None) holding copies of the built `tools`; scanner-update is copied from
    `updater` (a path, a fake for instance) when given, and trusted-keys/
    holds copies of the public key files `trusted_keys`. Its path."""
    os.makedirs(directory, exist_ok=True)
    for tool in tools:
        target = os.path.join(directory, tool)
        if tool == UPDATER and updater:
            shutil.copy(updater, target)
            os.chmod(target, 0o755)
        else:
            shutil.copy2(build_tool(tool), target)
    if revision is not None:
        write(os.path.join(directory, "current.rev"), revision + "\n")
    for public in trusted_keys:
        trust(directory, public)
    return directory


def trust(installation, public):
    """Adds the public key file `public` to the installation's trusted keys."""
    os.makedirs(os.path.join(installation, "trusted-keys"), exist_ok=True)
    shutil.copy(public, os.path.join(installation, "trusted-keys"))


def run_program(program, *words, prefix=(), merge_errors=False, timeout=RUN_TIMEOUT, **options):
    """Runs the program at path `program` with `words`, after the words
    `prefix` (strace's, say); standard input reads /dev/null unless `input`
    or `stdin` is given, standard error goes to standard output when
    merge_errors. Its CompletedProcess, with text output."""
    if "input" not in options:
        options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([*prefix, program, *words], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merge_errors else subprocess.PIPE,
                          text=True, errors="replace", timeout=timeout, **options)


def run_updater(installation, *words, **options):
    """Runs the installation's updater (options as for run_program)."""
    return run_program(os.path.join(installation, UPDATER), *words, **options)


def run_viewer(installation, *words, **options):
    """Runs the installation's viewer (options as for run_program)."""
    return run_program(os.path.join(installation, VIEWER), *words, **options)


def strace_words(calls, log=os.devnull, kill_at=None, signal="SIGKILL", follow=False,
                 quiet=False, paths=False):
    """strace's words before a command: the system calls `calls` (names
    joined by commas) traced into `log`; with kill_at=N, `signal` is sent at
    the Nth call of `calls` (then one name) by strace's fault injection.
    follow traces the children too (-f), quiet drops the lines on attaching
    and exits (-qq), paths shows the path of every descriptor (-y)."""
    words = [STRACE or "strace"]
    words += ["-f"] if follow else []
    words += ["-qq"] if quiet else []
    words += ["-y"] if paths else []
    words += ["-o", log, "-e", "trace=" + calls]
    if kill_at is not None:
        words += ["-e", "inject=%s:signal=%s:when=%d" % (calls, signal, kill_at)]
    return words


def run_killed(program, call, when, *words, follow=False, quiet=False, **options):
    """Runs the program at path `program` with `words`, killed with SIGKILL
    at its `when`th system call `call`; its CompletedProcess."""
    return run_program(program, *words, prefix=strace_words(call, kill_at=when, follow=follow,
                                                            quiet=quiet), **options)


def write(path, text, mode=0o644, owner=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, *owner)


def read(path):
    with open(path) as f:
        return f.read()


class Scratch:
    """A scratch directory with an installation (inst/, holding `tools`)
    and a repository (repo/) in it, removed by close()."""

    def __init__(self, revision="3.0", tools=INSTALLED_TOOLS):
        self.root = tempfile.mkdtemp(prefix="scanner-update-e2e.")
        self.inst = os.path.join(self.root, "inst")
        self.repo = os.path.join(self.root, "repo")
        make_installation(self.inst, revision, tools)
        os.makedirs(self.repo)
        self.steps = 0

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.inst, name)

    def merge_records(self, records):
        """Merges records (id -> text) into the installation's database with
        its own merge tool."""
        source = os.path.join(self.root, "records.vdb")
        write(source, vdb(records))
        subprocess.run(["./add_db", source, "vulndata"], cwd=self.inst, check=True)

    def database(self):
        """The database's records as listed through its index."""
        listing = subprocess.run(["./add_db", "-l", "vulndata"], cwd=self.inst, check=True,
                                 capture_output=True, text=True).stdout
        return dict(line.split(" ", 1) for line in listing.splitlines())

    def add_step(self, start, end, files=None, notes=None, databases=(), program=None,
                 archive=None, options=()):
        """Builds one step with make-update: files maps a staged path to
        (text, mode, (owner, group)); databases are vdb texts; program is the
        update program's text. Staged files given an owner or group other
        than root's keep them in the archive (make-update -k)."""
        self.steps += 1
        work = os.path.join(self.root, "step%d" % self.steps)
        staging = os.path.join(work, "staging")
        os.makedirs(staging)
        for name, (text, mode, owner) in (files or {}).items():
            write(os.path.join(staging, name), text, mode, owner)
        arguments = [build_tool("make-update")]
        if any(owner not in (None, (0, 0)) for _, _, owner in (files or {}).values()):
            arguments.append("-k")
        if archive:
            arguments += ["-a", archive]
        if notes is not None:
            write(os.path.join(work, "notes"), notes)
            arguments += ["-n", os.path.join(work, "notes")]
        for number, text in enumerate(databases, 1):
            path = os.path.join(work, "%s-%d.vdb" % (end, number))
            write(path, text)
            arguments += ["-d", path]
        if program is not None:
            write(os.path.join(work, "program"), program, 0o755)
            arguments += ["-p", os.path.join(work, "program")]
        arguments += list(options) + [staging, self.repo, start, end]
        subprocess.run(arguments, check=True, capture_output=True)
        return os.path.join(self.repo, archive or "update-%s.zip" % end)

    def add_raw_step(self, start, end, archive, entries, comment=b""):
        """A step whose archive is written entry by entry, for archives that
        make-update does not produce."""
        path = os.path.join(self.repo, archive)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
            zf.comment = comment
            for name, data in entries:
                zf.writestr(name, data)
        with open(os.path.join(self.repo, "update.rev"), "a") as index:
            index.write("%s %s %s %d\n" % (start, end, archive, os.path.getsize(path)))
        return path

    def run(self, *flags):
        return self.run_words(*flags, "file", self.repo)

    def run_words(self, *words):
        """Runs the installed updater with exactly these words; (status,
        standard output, standard error)."""
        result = run_updater(self.inst, *words)
        return result.returncode, result.stdout, result.stderr


def scratch_for(test, revision="3.0", tools=INSTALLED_TOOLS):
    """A Scratch removed when `test` (a unittest.TestCase) ends."""
    scratch = Scratch(revision, tools)
    test.addCleanup(scratch.close)
    return scratch


def vdb(records):
    return "".join("%s\t%s\n" % item for item in records.items())


def listing(path):
    """Relative paths of everything below path, sorted."""
    found = []
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(top, name), path))
    return sorted(found)


def mode_owner(path):
    info = os.stat(path)
    return (info.st_mode & 0o7777, info.st_uid, info.st_gid)
