#!/usr/bin/python3
"""Benchmarks of scanner-update against what an administrator would do by hand.

One command builds what is needed, runs the micro-benchmarks (Google
Benchmark, when installed) and then the side-by-side runs:

    /usr/bin/python3 bench/run_benchmarks.py [--rounds N] [--source-dir DIR] [--build-dir DIR]
                                             [--scratch DIR] [--keep]

In a scratch directory it prepares an installation of about 2,000 files and
an update of about 256 MiB built with make-update that replaces them (half
compressible text, half random data), a 1 MiB update for the memory
comparison and the index comparison (an index of one line against one of
10,000 lines), and an update of 20,000 small files (per-file overhead). Then it runs, round after round, each pair of an updater run and
its baseline (the order within a pair alternates from round to round, so
that drift of the machine hits both sides alike), and prints for each pair
the median wall times, the ratio updater/baseline, the throughput and the
peak resident memory (from /usr/bin/time -v).

By default the repositories are signed (minisign, key made in the scratch
directory) and the installations trust the key: every install verifies the
index and hashes the archive while it arrives. With --unsigned the index
lines carry no digest and the installations no key, as before signing.

Baselines come in two kinds: the bare one (fetch the archive, `unzip -o`) and
the same-work one, which also copies every file the update replaces into a
backup directory, as the updater does. The front end is measured twice: a
reader of the raw frames, and scanner-update-view on a pseudo-terminal
(drawing its progress bar), each against the plain run.

vsftpd listens on 127.0.0.30 only, nginx (https, with a CA made for the
run and trusted through CURL_CA_BUNDLE on both sides) on 127.0.15.30:8443
only; the front end that reads the updater's
frames listens on a free port of 127.0.0.1, the one address the updater's
front-end link connects to. Both are stopped by process id / closed when the
run ends, also on failure. Standard library only.
"""

import argparse
import os
import pty
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
import net_servers  # noqa: E402
import web_servers  # noqa: E402

MIB = 1 << 20
FTP_ADDRESS = "127.0.0.30"
WEB_ADDRESS = "127.0.15.30"
WEB_HOST = "%s:%d" % (WEB_ADDRESS, web_servers.HTTPS_PORT)
FTP_DIRECTORY = "pub"
FROM_REVISION, TO_REVISION = "1.0", "2.0"
UNLISTED_REVISION = "0.9"  # a host that takes the full image of TO_REVISION
ARCHIVE = "update-%s.zip" % TO_REVISION
LARGE_FILES, LARGE_BYTES = 2000, 256 * MIB  # the defaults
SMALL_FILES, SMALL_BYTES = 8, 1 * MIB
MANY_FILES, MANY_BYTES = 20000, 40 * MIB  # the defaults; 2 KiB on average
INDEX_LINES = 10000
MSG_STATUS, MSG_PROGRESS = 27, 28
RUN_TIME_LIMIT = 300  # seconds for one run of one side


class BenchVsftpd(net_servers.Vsftpd):
    """The tests' vsftpd set-up on the benchmark's own address, with PASV
    replies naming the server itself and a port range of its own."""

    address = FTP_ADDRESS

    def __init__(self, workdir, ftp_root):
        super().__init__(workdir, ftp_root)
        own = {"pasv_address": self.address, "pasv_min_port": "40300", "pasv_max_port": "40399",
               "log_ftp_protocol": "NO"}
        with open(self.conf) as f:
            lines = f.read().splitlines()
        with open(self.conf, "w") as f:
            for line in lines:
                key = line.split("=", 1)[0]
                f.write("%s=%s\n" % (key, own[key]) if key in own else line + "\n")


# ---------------------------------------------------------------- test data

def text_corpus(rng, size):
    """Compressible text: lines of words from a small vocabulary."""
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 10)))
             for _ in range(3000)]
    lines, length = [], 0
    while length < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 14))) + "\n"
        lines.append(line)
        length += len(line)
    return "".join(lines).encode()


def file_plan(count, total, rng):
    """(path, size, is_text) for `count` files of `total` bytes in all; even
    files are text (plugin scripts), odd ones random data."""
    weights = [rng.uniform(0.25, 1.75) for _ in range(count)]
    scale = total / sum(weights)
    plan = []
    for n, weight in enumerate(weights):
        if n % 2 == 0:
            path = "plugins/family%02d/check%04d.nasl" % (n % 40, n)
        else:
            path = "data/set%02d/blob%04d.bin" % (n % 20, n)
        plan.append((path, max(1, int(weight * scale)), n % 2 == 0))
    return plan


def write_tree(root, plan, corpus, rng, mode):
    for path, size, is_text in plan:
        target = os.path.join(root, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if is_text:
            start = rng.randrange(len(corpus) - size) if len(corpus) > size else 0
            data = corpus[start:start + size]
        else:
            data = os.urandom(size)
        with open(target, "wb") as out:
            out.write(data)
        os.chmod(target, mode)


def make_installation(path, build_dir, plan, corpus, rng):
    """An installation at FROM_REVISION holding older versions of the files
    (mode 0600, so that the update changes their modes)."""
    os.makedirs(path)
    shutil.copy2(os.path.join(build_dir, "scanner-update"), path)
    write_tree(path, plan, corpus, rng, 0o600)
    reset_installation(path)


def reset_installation(path, revision=FROM_REVISION):
    """Back to `revision` (FROM_REVISION), without the backups, temporary files, notes and
    retrieved files of an earlier run; the installed files stay as the last
    run left them (the next run replaces and saves them all the same)."""
    for name in ("backup", "tmp", "got"):
        shutil.rmtree(os.path.join(path, name), ignore_errors=True)
    for name in ("UpdateNotes", "progress.upd", "update.rev", "update.rev.minisig",
                 "update.zip"):
        if os.path.exists(os.path.join(path, name)):
            os.unlink(os.path.join(path, name))
    with open(os.path.join(path, "current.rev"), "w") as f:
        f.write(revision + "\n")


# The signing key of the run: (public, secret) files, or None for unsigned
# repositories and installations.
SIGNING_KEY = None


def make_key(work):
    """A minisign key pair without password in the scratch directory."""
    public, secret = os.path.join(work, "bench.pub"), os.path.join(work, "bench.key")
    subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return public, secret


def trust(installation):
    if SIGNING_KEY:
        os.makedirs(os.path.join(installation, "trusted-keys"), exist_ok=True)
        shutil.copy(SIGNING_KEY[0], os.path.join(installation, "trusted-keys"))


def sign_index(repository):
    """Signs update.rev; unsigned, leaves out the digests as before signing."""
    index = os.path.join(repository, "update.rev")
    if SIGNING_KEY:
        subprocess.run(["minisign", "-S", "-s", SIGNING_KEY[1], "-m", index], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return
    with open(index) as f:
        lines = [" ".join(line.split()[:4]) if not line.startswith("#") else line.strip()
                 for line in f]
    with open(index, "w") as f:
        f.write("".join(line + "\n" for line in lines))


def make_step(build_dir, work, name, plan, corpus, rng, image=False):
    """Builds a repository ftproot-NAME/pub with the one step
    FROM_REVISION -> TO_REVISION made by make-update (with `image`, also the
    full image of TO_REVISION from the same staging tree); returns its
    path."""
    staging = os.path.join(work, "staging-" + name)
    write_tree(staging, plan, corpus, rng, 0o644)
    notes = os.path.join(work, "notes-" + name)
    with open(notes, "w") as f:
        f.write("Benchmark update %s: %d files.\n" % (name, len(plan)))
    repository = os.path.join(work, "ftproot-" + name, FTP_DIRECTORY)
    subprocess.run([os.path.join(build_dir, "make-update"), "-n", notes, "-o", "0", "-g", "0",
                    "-e", "30", staging, repository, FROM_REVISION, TO_REVISION],
                   check=True, stdout=subprocess.DEVNULL)
    if image:
        subprocess.run([os.path.join(build_dir, "make-update"), "--full", "-o", "0", "-g", "0",
                        "-e", "30", staging, repository, TO_REVISION],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(staging)
    sign_index(repository)
    # vsftpd serves world-readable files.
    for directory, _, names in os.walk(os.path.dirname(repository)):
        os.chmod(directory, 0o755)
        for entry in names:
            os.chmod(os.path.join(directory, entry), 0o644)
    return repository


def copy_with_long_index(repository, work, name, lines):
    """A copy of `repository` as ftproot-NAME/pub whose index holds `lines`
    lines: steps of other revisions first, the one that applies last, so
    that the updater reads the whole index to find it."""
    copy = os.path.join(work, "ftproot-" + name, FTP_DIRECTORY)
    shutil.copytree(repository, copy)
    index = os.path.join(copy, "update.rev")
    with open(index) as f:
        step_line = f.read()
    with open(index, "w") as f:
        for n in range(lines - 1):
            f.write("0.%d 0.%d old-%d.zip %d\n" % (n, n + 1, n, 1000 + n))
        f.write(step_line)
    sign_index(copy)
    return copy


# ------------------------------------------------------------- measurement

class FrontEnd:
    """A front end on 127.0.0.1: accepts the updater's link and reads every
    frame until the updater closes it."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(120)
        self.port = self.listener.getsockname()[1]
        self.frames = {}
        self.statuses = []
        self.failure = None
        self.thread = threading.Thread(target=self.read_frames, daemon=True)
        self.thread.start()

    def read_frames(self):
        try:
            connection, _ = self.listener.accept()
        except OSError as failure:
            self.failure = failure
            return
        with connection:
            connection.settimeout(120)
            pending = b""
            while True:
                try:
                    chunk = connection.recv(1 << 16)
                except OSError as failure:
                    self.failure = failure
                    return
                if not chunk:
                    break
                pending += chunk
                offset = 0
                while len(pending) - offset >= 8:
                    kind, length = struct.unpack_from("<iI", pending, offset)
                    if len(pending) - offset < 8 + length:
                        break
                    self.frames[kind] = self.frames.get(kind, 0) + 1
                    if kind == MSG_STATUS:
                        text = pending[offset + 8:offset + 7 + length]
                        self.statuses.append(text.decode(errors="replace"))
                    offset += 8 + length
                pending = pending[offset:]

    def close(self):
        self.thread.join(timeout=120)
        self.listener.close()


def peak_rss(rusage_path):
    """The peak resident set in KiB that /usr/bin/time -v wrote, 0 if none."""
    with open(rusage_path) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    return 0


def timed(command, cwd, log_path):
    """Runs `command` under /usr/bin/time -v; returns (seconds, peak RSS in
    KiB, exit status). Output goes to log_path."""
    rusage_path = log_path + ".time"
    with open(log_path, "wb") as log:
        start = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-v", "-o", rusage_path, *command], cwd=cwd,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # A wait with a time-out polls in steps of up to 50 ms, which would
        # round every run up; the watchdog bounds the run instead.
        watchdog = threading.Timer(RUN_TIME_LIMIT, process.kill)
        watchdog.start()
        try:
            status = process.wait()
        finally:
            watchdog.cancel()
        seconds = time.monotonic() - start
    return seconds, peak_rss(rusage_path), status


def timed_in_pty(command, cwd, log_path):
    """timed(), with the command on a pseudo-terminal of 100 columns whose
    output the benchmark reads as a terminal would (and keeps in log_path)."""
    rusage_path = log_path + ".time"
    start = time.monotonic()
    pid, master = pty.fork()
    if pid == 0:
        try:
            import fcntl
            import termios
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            os.chdir(cwd)
            os.execve("/usr/bin/time", ["/usr/bin/time", "-v", "-o", rusage_path, *command],
                      dict(os.environ, TERM="xterm"))
        finally:
            os._exit(126)
    watchdog = threading.Timer(RUN_TIME_LIMIT, os.kill, (pid, 9))
    watchdog.start()
    try:
        with open(log_path, "wb") as log:
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: the terminal has no holder any more
                    break
                if not data:
                    break
                log.write(data)
        _, wait_status = os.waitpid(pid, 0)
    finally:
        watchdog.cancel()
        os.close(master)
    seconds = time.monotonic() - start
    return seconds, peak_rss(rusage_path), os.waitstatus_to_exitcode(wait_status)


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


class Side:
    """One side of a pair: how to run it once and how to tell it worked."""

    def __init__(self, label, command, cwd, check, reset=None, front_end=False, terminal=False):
        self.label, self.command, self.cwd = label, command, cwd
        self.check, self.reset, self.front_end = check, reset, front_end
        self.terminal = terminal
        self.times, self.rss = [], []

    def run(self, log_path, record=True):
        if self.reset:
            self.reset()
        os.sync()  # the write-back of the previous run is not charged to this one
        command = list(self.command)
        front_end = FrontEnd() if self.front_end else None
        try:
            if front_end:
                command[1:1] = ["-i", str(front_end.port)]
            run = timed_in_pty if self.terminal else timed
            seconds, rss, status = run(command, self.cwd, log_path)
        finally:
            if front_end:
                front_end.close()
        output = read_text(log_path)
        if front_end:
            if front_end.failure:
                raise RuntimeError("front end: %s" % front_end.failure)
            output += "\n".join(front_end.statuses)
            self.progress_frames = front_end.frames.get(MSG_PROGRESS, 0)
        if status != 0 or not self.check(output):
            raise RuntimeError("%s failed (status %d):\n%s" % (self.label, status, output[-3000:]))
        if record:
            self.times.append(seconds)
            self.rss.append(rss)


class Pair:
    def __init__(self, title, updater, baseline, payload_bytes, extra_work):
        self.title, self.updater, self.baseline = title, updater, baseline
        # extra_work() tells what the updater's last run did beyond the
        # baseline; measured after each updater run, kept in extra_text.
        self.payload_bytes, self.extra_work, self.extra_text = payload_bytes, extra_work, ""


def installed(output):
    return "Update finished.  Current version is %s" % TO_REVISION in output


def retrieved(output):
    return "All files retrieved" in output


def succeeded(_):
    return True


def shell(script, *args):
    return ["sh", "-c", script, "sh", *args]


def backup_summary(installation):
    """Files and bytes the last updater run saved into its backup directory."""
    files = size = 0
    for directory, _, names in os.walk(os.path.join(installation, "backup")):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(directory, name))
    return files, size


# ------------------------------------------------------------------ report

def median(values):
    return statistics.median(values) if values else float("nan")


def print_table(pairs, rounds):
    print()
    print("Median wall time of %d rounds per side; ratio = updater / baseline; MiB/s = payload "
          "MiB / median time; RSS = largest peak resident set of the side's runs." % rounds)
    header = "%-44s %-22s %9s %7s %8s %10s" % ("pair", "side", "median s", "ratio", "MiB/s",
                                                "peak RSS")
    print(header)
    print("-" * len(header))
    for number, pair in enumerate(pairs, 1):
        updater, baseline = median(pair.updater.times), median(pair.baseline.times)
        mib = pair.payload_bytes / MIB
        first = True
        for side, seconds in ((pair.updater, updater), (pair.baseline, baseline)):
            print("%-44s %-22s %9.3f %7s %8.1f %7.1f MiB" % (
                ("%d %s" % (number, pair.title)) if first else "", side.label, seconds,
                ("%.2f" % (updater / baseline)) if first else "", mib / seconds,
                max(side.rss) / 1024))
            first = False
        print("%-44s payload %.1f MiB; every round: %s" % (
            "", mib, ", ".join("%.3f/%.3f" % pair_times
                                for pair_times in zip(pair.updater.times, pair.baseline.times))))
        print("%-44s updater also: %s" % ("", pair.extra_text))
    print()


# -------------------------------------------------------------------- main

def build(source_dir, build_dir):
    subprocess.run(["cmake", "-S", source_dir, "-B", build_dir], check=True,
                   stdout=subprocess.DEVNULL)
    targets = ["scanner-update", "make-update", "scanner-update-view"]
    has_micro = os.path.exists(os.path.join(build_dir, "bench", "Makefile")) or \
        os.path.exists(os.path.join(build_dir, "build.ninja"))
    if has_micro:
        targets.append("micro_bench")
    result = subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", *targets],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0 and has_micro:
        # A build tree without Google Benchmark has no micro_bench target.
        has_micro = False
        result = subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", *targets[:3]],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("build failed:\n" + result.stderr)
    return has_micro


def run_micro_benchmarks(build_dir):
    print("== Micro-benchmarks (Google Benchmark) ==", flush=True)
    subprocess.run([os.path.join(build_dir, "bench", "micro_bench"), "--benchmark_min_time=0.3"],
                   check=True)


class Prepared:
    """Paths of the prepared repositories and installations."""


def prepare(work, build_dir, files, size, many_files, signed):
    rng = random.Random(20240607)
    corpus = text_corpus(rng, 4 * MIB)
    p = Prepared()
    p.plan = file_plan(files, size, rng)
    small_plan = file_plan(SMALL_FILES, SMALL_BYTES, rng)
    many_plan = file_plan(many_files, MANY_BYTES * many_files // MANY_FILES, rng)
    p.many_plan = many_plan
    global SIGNING_KEY
    SIGNING_KEY = make_key(work) if signed else None
    p.large_repo = make_step(build_dir, work, "large", p.plan, corpus, rng, image=True)
    p.small_repo = make_step(build_dir, work, "small", small_plan, corpus, rng)
    p.index_repo = copy_with_long_index(p.small_repo, work, "index", INDEX_LINES)
    p.many_repo = make_step(build_dir, work, "many", many_plan, corpus, rng)
    p.updater_inst = os.path.join(work, "installation")
    make_installation(p.updater_inst, build_dir, p.plan, corpus, rng)
    trust(p.updater_inst)
    shutil.copy2(os.path.join(build_dir, "scanner-update-view"), p.updater_inst)
    p.baseline_inst = os.path.join(work, "by-hand")
    shutil.copytree(p.updater_inst, p.baseline_inst)
    p.small_inst = os.path.join(work, "installation-small")
    make_installation(p.small_inst, build_dir, small_plan, corpus, rng)
    trust(p.small_inst)
    p.many_inst = os.path.join(work, "installation-many")
    make_installation(p.many_inst, build_dir, many_plan, corpus, rng)
    trust(p.many_inst)
    p.many_baseline_inst = os.path.join(work, "by-hand-many")
    shutil.copytree(p.many_inst, p.many_baseline_inst)
    return p


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--source-dir", default=SOURCE_DIR,
                        help="the sources to build and measure (another revision's, say)")
    parser.add_argument("--build-dir", default=None,
                        help="build directory (default: build/ of the sources)")
    parser.add_argument("--scratch", default=None, help="parent of the scratch directory")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--files", type=int, default=LARGE_FILES, help="files in the update")
    parser.add_argument("--mib", type=int, default=LARGE_BYTES // MIB, help="MiB in the update")
    parser.add_argument("--many", type=int, default=MANY_FILES,
                        help="files in the update of small files")
    parser.add_argument("--no-micro", action="store_true", help="skip the micro-benchmarks")
    parser.add_argument("--unsigned", action="store_true",
                        help="unsigned repositories and installations, as before signing")
    parser.add_argument("--zlib-build", default=None,
                        help="a build directory made with -DSCANNER_UPDATE_ISAL=OFF, whose "
                        "updater is measured against this build's (pairs 18, 19 and 21)")
    parser.add_argument("--only", default=None,
                        help="comma-separated numbers of the pairs to run (default: all)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir or os.path.join(args.source_dir, "build"))
    started = time.monotonic()

    has_micro = build(os.path.abspath(args.source_dir), build_dir)
    if has_micro and not args.no_micro:
        run_micro_benchmarks(build_dir)

    work = tempfile.mkdtemp(prefix="scanner-update-bench.", dir=args.scratch)
    os.chmod(work, 0o755)
    try:
        print("\n== Side by side: preparing the update in %s ==" % work, flush=True)
        prepared = prepare(work, build_dir, args.files, args.mib * MIB, args.many,
                           not args.unsigned)
        prepared.zlib_updater = None
        if args.zlib_build:
            # In each installation beside its own updater: the program's
            # directory is the installation it works on.
            prepared.zlib_updater = "scanner-update-zlib"
            for installation in (prepared.updater_inst, prepared.many_inst):
                shutil.copy2(os.path.join(args.zlib_build, "scanner-update"),
                             os.path.join(installation, prepared.zlib_updater))
        archive_path = os.path.join(prepared.large_repo, ARCHIVE)
        archive_bytes = os.path.getsize(archive_path)
        payload = sum(size for _, size, _ in prepared.plan)
        with zipfile.ZipFile(archive_path) as archive:
            with_attributes = sum(1 for name in archive.namelist() if "%" in name)
        print("update: %d files, %.1f MiB, archive %.1f MiB; prepared in %.0f s" % (
            len(prepared.plan), payload / MIB, archive_bytes / MIB, time.monotonic() - started),
            flush=True)
        logs = os.path.join(work, "logs")
        os.makedirs(logs)
        web_root = os.path.dirname(prepared.large_repo)
        ca = web_servers.TestCa(work)
        htpasswd = os.path.join(work, "htpasswd")
        web_servers.make_htpasswd(htpasswd, "nobody", "unused")
        os.environ["CURL_CA_BUNDLE"] = ca.ca_file
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"):
            os.environ.pop(name, None)
        with BenchVsftpd(work, web_root), \
                web_servers.Nginx(work, web_root, ca, htpasswd, address=WEB_ADDRESS,
                                  untrusted=False):
            report_memory = run_pairs(args.rounds, prepared, archive_bytes, payload,
                                      with_attributes, logs, args.only)
        report_memory()
    finally:
        if args.keep:
            print("scratch directory kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("total time %.0f s" % (time.monotonic() - started))


def run_pairs(rounds, p, archive_bytes, payload, with_attributes, logs, only):
    updater_inst, baseline_inst = p.updater_inst, p.baseline_inst
    updater = os.path.join(updater_inst, "scanner-update")
    viewer = os.path.join(updater_inst, "scanner-update-view")
    by_hand_archive = os.path.join(baseline_inst, "update.zip")
    ftp_url = "ftp://%s/%s/%s" % (FTP_ADDRESS, FTP_DIRECTORY, ARCHIVE)
    https_url = "https://%s/%s/%s" % (WEB_HOST, FTP_DIRECTORY, ARCHIVE)
    unzip_and_remove = 'unzip -oq "$2" -d "$3" && rm "$2"'
    # The same work as the updater's backup: every replaced file copied into
    # backup/1.0 with its directories (cp --parents; one cp for many files).
    backup_copies = ('(cd "$3" && xargs -d "\\n" -a "$4" cp --parents -t backup/%s)'
                     % FROM_REVISION)
    plan_list = os.path.join(logs, "..", "replaced-files")
    with open(plan_list, "w") as f:
        f.writelines(path + "\n" for path, _, _ in p.plan)
    many_list = os.path.join(logs, "..", "replaced-files-many")
    with open(many_list, "w") as f:
        f.writelines(path + "\n" for path, _, _ in p.many_plan)

    def reset_updater():
        reset_installation(updater_inst)

    def reset_baseline(installation=baseline_inst):
        for name in ("got", "backup"):
            shutil.rmtree(os.path.join(installation, name), ignore_errors=True)
        os.makedirs(os.path.join(installation, "backup", FROM_REVISION))

    def install_work(installation=updater_inst, entries=with_attributes):
        files, size = backup_summary(installation)
        return ("backed up %d replaced files (%.1f MiB), set mode, owner and group of %d "
                "entries, checked the platform tag and paths, wrote progress.upd/current.rev "
                "(fsync), UpdateNotes" % (files, size / MIB, entries))

    def same_work(label, fetch, source, archive, installation, file_list, durable=False):
        # The durable variant also leaves what it wrote on disk before it
        # ends, as the updater does before it records the revision.
        script = fetch + ' && ' + backup_copies + ' && ' + unzip_and_remove
        if durable:
            script += ' && sync -f "$3"'
        return Side(label, shell(script, source, archive, installation, file_list),
                    installation, succeeded, lambda: reset_baseline(installation))

    local_archive = os.path.join(p.large_repo, ARCHIVE)
    # A side object per pair, so that each pair keeps its own rounds.
    def file_install():
        return Side("scanner-update file", [updater, "file", p.large_repo], updater_inst,
                    installed, reset_updater)

    def ftp_install(label="scanner-update ftp"):
        return Side(label, [updater, "ftp", FTP_ADDRESS, FTP_DIRECTORY], updater_inst,
                    installed, reset_updater)

    pairs = [
        Pair("install, local repository", file_install(),
             Side("cp + unzip -o", shell('cp "$1" "$2" && ' + unzip_and_remove, local_archive,
                                         by_hand_archive, baseline_inst),
                  baseline_inst, succeeded, reset_baseline),
             payload, install_work),
        Pair("install, local, same-work baseline", file_install(),
             same_work("cp + backup cp + unzip", 'cp "$1" "$2"', local_archive, by_hand_archive,
                       baseline_inst, plan_list),
             payload, install_work),
        Pair("install, FTP (vsftpd)", ftp_install(),
             Side("curl + unzip -o", shell('curl -sS --fail -o "$2" "$1" && ' + unzip_and_remove,
                                           ftp_url, by_hand_archive, baseline_inst),
                  baseline_inst, succeeded, reset_baseline),
             payload, install_work),
        Pair("install, FTP, same-work baseline", ftp_install(),
             same_work("curl + backup cp + unzip", 'curl -sS --fail -o "$2" "$1"', ftp_url,
                       by_hand_archive, baseline_inst, plan_list),
             payload, install_work),
    ]
    with_frames = Side("ftp with -i front end", [updater, "ftp", FTP_ADDRESS, FTP_DIRECTORY],
                       updater_inst, installed, reset_updater, front_end=True)
    pairs.append(Pair("install, FTP, front end reading frames", with_frames,
                      ftp_install("ftp without -i"),
                      payload, lambda: "%d progress frames sent and read" %
                      with_frames.progress_frames))
    pairs.append(Pair("install, FTP, scanner-update-view in a pty",
                      Side("view in a pty", [viewer, "ftp", FTP_ADDRESS, FTP_DIRECTORY],
                           updater_inst, installed, reset_updater, terminal=True),
                      ftp_install("ftp without -i"), payload,
                      lambda: "the viewer read every frame and drew the progress bar"))
    pairs.append(Pair("retrieve only (-r), FTP",
                      Side("scanner-update -r", [updater, "-r", "got", "ftp", FTP_ADDRESS,
                                                 FTP_DIRECTORY], updater_inst, retrieved,
                           reset_updater),
                      Side("curl", ["curl", "-sS", "--fail", "--create-dirs", "-o",
                                    os.path.join(baseline_inst, "got", ARCHIVE), ftp_url],
                           baseline_inst, succeeded, reset_baseline),
                      archive_bytes, lambda: "fetched and saved update.rev, read current.rev"))
    many_payload = sum(size for _, size, _ in p.many_plan)
    many_archive = os.path.join(p.many_repo, ARCHIVE)
    pairs.append(Pair("%d small files, local, same work" % len(p.many_plan),
                      Side("scanner-update file", [os.path.join(p.many_inst, "scanner-update"),
                                                   "file", p.many_repo], p.many_inst, installed,
                           lambda: reset_installation(p.many_inst)),
                      same_work("cp + backup cp + unzip", 'cp "$1" "$2"', many_archive,
                                os.path.join(p.many_baseline_inst, "update.zip"),
                                p.many_baseline_inst, many_list),
                      many_payload, lambda: install_work(p.many_inst, len(p.many_plan) + 1)))
    small_updater = os.path.join(p.small_inst, "scanner-update")
    pairs.append(Pair("1 MiB update, 10,000-line index",
                      Side("index of 10,000 lines", [small_updater, "file", p.index_repo],
                           p.small_inst, installed, lambda: reset_installation(p.small_inst)),
                      Side("index of one line", [small_updater, "file", p.small_repo],
                           p.small_inst, installed, lambda: reset_installation(p.small_inst)),
                      SMALL_BYTES, lambda: "read %d index lines twice (step and next step)" %
                      INDEX_LINES))
    pairs.append(Pair("install, https (nginx)",
                      Side("scanner-update https", [updater, "https", WEB_HOST, FTP_DIRECTORY],
                           updater_inst, installed, reset_updater),
                      Side("curl + unzip -o", shell('curl -sS --fail -o "$2" "$1" && ' +
                                                    unzip_and_remove, https_url, by_hand_archive,
                                                    baseline_inst),
                           baseline_inst, succeeded, reset_baseline),
                      payload, install_work))
    # Pairs 11 to 13: the same-work baselines made durable (sync -f of the
    # installation's file system at the end).
    pairs.append(Pair("install, local, durable same-work baseline", file_install(),
                      same_work("cp + backup cp + unzip + sync -f", 'cp "$1" "$2"',
                                local_archive, by_hand_archive, baseline_inst, plan_list, True),
                      payload, install_work))
    pairs.append(Pair("install, FTP, durable same-work baseline", ftp_install(),
                      same_work("curl + backup cp + unzip + sync -f",
                                'curl -sS --fail -o "$2" "$1"', ftp_url, by_hand_archive,
                                baseline_inst, plan_list, True),
                      payload, install_work))
    pairs.append(Pair("%d small files, local, durable same work" % len(p.many_plan),
                      Side("scanner-update file", [os.path.join(p.many_inst, "scanner-update"),
                                                   "file", p.many_repo], p.many_inst, installed,
                           lambda: reset_installation(p.many_inst)),
                      same_work("cp + backup cp + unzip + sync -f", 'cp "$1" "$2"',
                                many_archive, os.path.join(p.many_baseline_inst, "update.zip"),
                                p.many_baseline_inst, many_list, True),
                      many_payload, lambda: install_work(p.many_inst, len(p.many_plan) + 1)))
    # Pair 14: the retrieve-only run against the same work by hand (the
    # archive fetched and its SHA-256 computed, as the updater does).
    got_archive = os.path.join(baseline_inst, "got", ARCHIVE)
    pairs.append(Pair("retrieve only (-r), FTP, same work",
                      Side("scanner-update -r", [updater, "-r", "got", "ftp", FTP_ADDRESS,
                                                 FTP_DIRECTORY], updater_inst, retrieved,
                           reset_updater),
                      Side("curl + sha256sum",
                           shell('curl -sS --fail --create-dirs -o "$2" "$1" && '
                                 'sha256sum "$2" > /dev/null', ftp_url, got_archive),
                           baseline_inst, succeeded, reset_baseline),
                      archive_bytes, lambda: "fetched and saved update.rev, read current.rev"))
    # Pair 15: the fastest inflate of the same payload there is here, ISA-L's
    # igzip on a gzip file of it (level 6, as the archive's entries), writing
    # nothing: a limit, not a baseline.
    payload_gz = os.path.join(logs, "..", "payload.gz")
    subprocess.run('unzip -p "%s" | gzip -6 > "%s"' % (local_archive, payload_gz), shell=True,
                   check=True)
    pairs.append(Pair("install, local, against the inflate limit", file_install(),
                      Side("igzip -dc > /dev/null", shell('igzip -dc "$1" > /dev/null',
                                                          payload_gz),
                           baseline_inst, succeeded),
                      payload, install_work))
    # Pair 16: the same install confined to one core (taskset), against two.
    pairs.append(Pair("install, local, one core against two",
                      Side("taskset -c 0 scanner-update file",
                           ["taskset", "-c", "0", updater, "file", p.large_repo], updater_inst,
                           installed, reset_updater),
                      file_install(), payload, install_work))
    # Pair 17: the full image of TO_REVISION (the same files as the step),
    # installed by a host at a revision the index does not list, against the
    # step: the cost per byte of an image.
    pairs.append(Pair("install, local, full image against the step",
                      Side("image (host at %s)" % UNLISTED_REVISION,
                           [updater, "file", p.large_repo], updater_inst, installed,
                           lambda: reset_installation(updater_inst, UNLISTED_REVISION)),
                      file_install(), payload, install_work))
    # Pairs 18 and 19: the build with ISA-L against the build with zlib alone
    # (--zlib-build), on the large update and on the small files.
    if p.zlib_updater:
        pairs.append(Pair("install, local, ISA-L build against the zlib build", file_install(),
                          Side("zlib build", [os.path.join(updater_inst, p.zlib_updater),
                                              "file", p.large_repo],
                               updater_inst, installed, reset_updater),
                          payload, install_work))
        pairs.append(Pair("%d small files, local, ISA-L build against the zlib build" %
                          len(p.many_plan),
                          Side("scanner-update file",
                               [os.path.join(p.many_inst, "scanner-update"), "file",
                                p.many_repo], p.many_inst, installed,
                               lambda: reset_installation(p.many_inst)),
                          Side("zlib build", [os.path.join(p.many_inst, p.zlib_updater), "file",
                                              p.many_repo], p.many_inst,
                               installed, lambda: reset_installation(p.many_inst)),
                          many_payload, lambda: install_work(p.many_inst, len(p.many_plan) + 1)))
    # Pair 20 (18 without --zlib-build): the retrieve-only run confined to
    # one core (the hash on the transfer's thread), against two (the hash on a thread of its own).
    pairs.append(Pair("retrieve only (-r), FTP, one core against two",
                      Side("taskset -c 0 scanner-update -r",
                           ["taskset", "-c", "0", updater, "-r", "got", "ftp", FTP_ADDRESS,
                            FTP_DIRECTORY], updater_inst, retrieved, reset_updater),
                      Side("scanner-update -r", [updater, "-r", "got", "ftp", FTP_ADDRESS,
                                                 FTP_DIRECTORY], updater_inst, retrieved,
                           reset_updater),
                      archive_bytes, lambda: "fetched and saved update.rev, read current.rev"))
    # Pair 21: the zlib build's install confined to one core, against two
    # (--zlib-build): the workers' scaling without ISA-L.
    if p.zlib_updater:
        zlib_command = [os.path.join(updater_inst, p.zlib_updater), "file", p.large_repo]
        pairs.append(Pair("install, local, zlib build, one core against two",
                          Side("taskset -c 0 zlib build", ["taskset", "-c", "0"] + zlib_command,
                               updater_inst, installed, reset_updater),
                          Side("zlib build", zlib_command, updater_inst, installed,
                               reset_updater),
                          payload, install_work))
    if only:
        wanted = {int(number) for number in only.split(",")}
        pairs = [pair for number, pair in enumerate(pairs, 1) if number in wanted]

    print("warm-up: every side once (not counted)", flush=True)
    for pair in pairs:
        for side in (pair.updater, pair.baseline):
            side.run(os.path.join(logs, "warm-up.out"), record=False)
    for round_number in range(rounds):
        round_start = time.monotonic()
        for number, pair in enumerate(pairs, 1):
            sides = (pair.updater, pair.baseline)
            for side in sides if round_number % 2 == 0 else reversed(sides):
                side.run(os.path.join(logs, "pair%d.out" % number))
                if side is pair.updater:
                    pair.extra_text = pair.extra_work()
        print("round %d of %d: %.0f s" % (round_number + 1, rounds,
                                          time.monotonic() - round_start), flush=True)
    print_table(pairs, rounds)

    small = Side("1 MiB update", [small_updater, "file", p.small_repo],
                 p.small_inst, installed, lambda: reset_installation(p.small_inst))
    for _ in range(rounds):
        small.run(os.path.join(logs, "small.out"))

    local_install = pairs[0].updater if pairs and pairs[0].title.startswith("install, local") \
        else None

    many_installs = [pair.updater for pair in pairs if "small files" in pair.title]

    def report_memory():
        if many_installs:
            print("Peak resident memory of the updater, %d small files: %d KiB" % (
                len(p.many_plan), max(max(side.rss) for side in many_installs)))
        if local_install is None:
            return
        large_rss, small_rss = max(local_install.rss), max(small.rss)
        print("Peak resident memory of the updater (install from a local repository):")
        print("  %.0f MiB update (%d runs): %d KiB" % (payload / MIB, len(local_install.rss),
                                                       large_rss))
        print("  %.0f MiB update (%d runs): %d KiB" % (SMALL_BYTES / MIB, len(small.rss),
                                                      small_rss))
        print("  difference %+d KiB (%s 1 MiB)" % (
            large_rss - small_rss, "within" if large_rss - small_rss <= 1024 else "MORE than"))
    return report_memory


if __name__ == "__main__":
    main()
