"""Real network peers for the end-to-end tests of the network sources.

Each server runs in the foreground as a child of the test, on its own
loopback address, and is stopped by its process id when the test ends
(the servers are context managers). Also builds repositories and scratch
installations, and runs the updater in them. Standard library only.
"""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

import update_fixtures as uf

BUILD_DIR = uf.BUILD_DIR
DEBIAN_PYTHON = "/usr/bin/python3"

VSFTPD_ADDRESS = "127.0.0.2"
PYFTPD_ADDRESS = "127.0.0.3"
DANTE_ADDRESS = "127.0.0.4"
DANTE_PORT = 1080
SQUID_ADDRESS = "127.0.0.5"
# Nothing listens here: the host that vsftpd's PASV replies name.
ELSEWHERE_ADDRESS = "127.0.0.9"


def wait_for_port(address, port, process, seconds=15):
    """Waits until something accepts on address:port; fails when the
    process ends first or the time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server ended early with status %d" % process.returncode)
        try:
            with socket.create_connection((address, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %s:%d" % (address, port))


def wait_until_free(address, port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        probe = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((address, port))
            return
        except OSError:
            time.sleep(0.1)
        finally:
            probe.close()


class Server:
    """A foreground server process, stopped by its id on exit."""

    address = None
    port = None

    def __init__(self, workdir):
        self.workdir = workdir
        self.process = None

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        wait_until_free(self.address, self.port)
        self.stdin = open(os.path.join(self.workdir, self.name + ".stdin"), "w+")
        self.output = open(os.path.join(self.workdir, self.name + ".out"), "w")
        self.process = subprocess.Popen(self.command(), stdin=self.stdin, stdout=self.output,
                                        stderr=subprocess.STDOUT, cwd=self.workdir,
                                        start_new_session=True)
        try:
            wait_for_port(self.address, self.port, self.process)
        except Exception as failure:
            self.stop()
            raise RuntimeError("%s did not start: %s\n%s" % (self.name, failure,
                                                              self.startup_output())) from None
        return self

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            # The whole session: danted's and squid's helpers go with it.
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        self.process = None
        self.stdin.close()
        self.output.close()

    def startup_output(self):
        text = ""
        for path in (self.output.name, self.stdin.name, getattr(self, "log_path", "")):
            if path and os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()[-2000:]
        return text

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


class Vsftpd(Server):
    name = "vsftpd"
    address = VSFTPD_ADDRESS
    port = 21

    def __init__(self, workdir, ftp_root, no_anon_password=False):
        super().__init__(workdir)
        self.log_path = os.path.join(workdir, "vsftpd.log")
        empty = os.path.join(workdir, "vsftpd-empty")
        os.makedirs(empty, exist_ok=True)
        self.conf = os.path.join(workdir, "vsftpd.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "background=NO",
                "listen_address=" + self.address,
                "anonymous_enable=YES", "local_enable=NO", "write_enable=NO",
                "anon_root=" + ftp_root,
                "no_anon_password=" + ("YES" if no_anon_password else "NO"),
                "secure_chroot_dir=" + empty,
                "pasv_enable=YES", "pasv_promiscuous=NO",
                # The PASV reply names a host where nobody listens.
                "pasv_address=" + ELSEWHERE_ADDRESS,
                "pasv_min_port=40000", "pasv_max_port=40100",
                "xferlog_enable=YES", "vsftpd_log_file=" + self.log_path,
                "log_ftp_protocol=YES", "dual_log_enable=NO", "syslog_enable=NO",
                "seccomp_sandbox=NO", ""]))
        os.chown(self.conf, 0, 0)

    def command(self):
        return ["vsftpd", self.conf]

    def commands(self):
        """The FTP commands received, in order."""
        found = []
        for line in self.log().splitlines():
            if 'FTP command: Client "' in line:
                found.append(line.split('", "', 1)[1].rstrip('"'))
        return found


class Pyftpd(Server):
    name = "pyftpd"
    address = PYFTPD_ADDRESS
    port = 21

    def __init__(self, workdir, ftp_root, user=None, password=None, rest_ignored=False):
        super().__init__(workdir)
        self.ftp_root = ftp_root
        self.user, self.password = user, password
        self.rest_ignored = rest_ignored
        self.log_path = os.path.join(workdir, "pyftpd.out")

    def command(self):
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pyftpd_server.py")
        args = [DEBIAN_PYTHON, helper] + (["--rest-ignored"] if self.rest_ignored else [])
        args += [self.address, self.ftp_root]
        if self.user:
            args += [self.user, self.password]
        return args

    def commands(self):
        """The FTP commands received, in order (the password masked)."""
        return [line.split("] <- ", 1)[1] for line in self.log().splitlines() if "] <- " in line]


class Danted(Server):
    name = "danted"
    address = DANTE_ADDRESS
    port = DANTE_PORT

    def __init__(self, workdir, allowed_destination):
        super().__init__(workdir)
        self.log_path = os.path.join(workdir, "danted.log")
        self.conf = os.path.join(workdir, "danted.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "logoutput: " + self.log_path,
                "debug: 0",
                "internal: %s port = %d" % (self.address, self.port),
                "external: " + self.address,
                "socksmethod: none",
                "clientmethod: none",
                "user.unprivileged: nobody",
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
                "socks pass {",
                "    from: 127.0.0.0/8 to: %s/32" % allowed_destination,
                "    command: connect",
                "    log: connect",
                "}",
                "socks block {",
                "    from: 0.0.0.0/0 to: 0.0.0.0/0",
                "    log: connect",
                "}", ""]))

    def command(self):
        return ["danted", "-f", self.conf, "-p", os.path.join(self.workdir, "danted.pid")]


class Squid(Server):
    name = "squid"
    address = SQUID_ADDRESS
    port = 80
    # The only port that clients may reach through it.
    allowed_port = 21

    def __init__(self, workdir):
        super().__init__(workdir)
        self.dir = os.path.join(workdir, "squid")
        os.makedirs(self.dir, exist_ok=True)
        shutil.chown(self.dir, "proxy", "proxy")
        self.log_path = os.path.join(self.dir, "access.log")
        self.conf = os.path.join(workdir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "http_port %s:%d" % (self.address, self.port),
                "acl client src 127.0.0.0/8",
                "acl loopback dst 127.0.0.0/8",
                "acl ftp_port port %d" % self.allowed_port,
                "http_access allow client loopback ftp_port",
                "http_access deny all",
                "dns_nameservers 127.0.0.1",
                "cache deny all",
                "cache_effective_user proxy",
                "pid_filename " + os.path.join(self.dir, "squid.pid"),
                "access_log " + self.log_path,
                "cache_log " + os.path.join(self.dir, "cache.log"),
                "cache_store_log none",
                "coredump_dir " + self.dir,
                "shutdown_lifetime 0 seconds",
                "ftp_passive on", ""]))

    def command(self):
        return ["squid", "-N", "-f", self.conf]


def make_archive(path, files, notes=""):
    """A minimal update archive: entries "path%mode%owner%group" and the
    platform tag entry "linux"."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.comment = notes.encode()
        for name, data in files.items():
            archive.writestr(name + "%644%0%0", data)
        archive.writestr("linux", "")


def step_contents(revision):
    """What the archive of the step to `revision` installs."""
    return ("reached %s\n" % revision) * 2000


def make_repository(root, path="pub", steps=(("1.0", "1.1"), ("1.1", "1.2")), missing=()):
    """A repository under root/path with one archive per step (leaving out
    those named in `missing`) and its update.rev; returns the archive names
    and sizes in order."""
    repository = os.path.join(root, path)
    os.makedirs(repository, exist_ok=True)
    archives = []
    with open(os.path.join(repository, "update.rev"), "w") as index:
        for revision, next_revision in steps:
            name = "update-%s.zip" % next_revision
            archive_path = os.path.join(repository, name)
            make_archive(archive_path, {"plugins/step-%s.txt" % next_revision:
                                        step_contents(next_revision)})
            size = os.path.getsize(archive_path)
            if name in missing:
                os.unlink(archive_path)
            index.write("%s %s %s %d\n" % (revision, next_revision, name, size))
            archives.append((name, size))
    # The FTP servers serve world-readable files from a root they cannot write.
    for directory, _, names in os.walk(root):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)
    return archives


def add_digests(repository, skip=(), expires=None):
    """Gives every step line of the repository's index its archive's SHA-256
    (but the archives named in `skip`), and an "#expires" line first when
    `expires` is given."""
    index = os.path.join(repository, "update.rev")
    with open(index) as f:
        lines = f.read().splitlines()
    text = "#expires %s\n" % expires if expires else ""
    for line in lines:
        words = line.split()
        if words[2] not in skip:
            with open(os.path.join(repository, words[2]), "rb") as f:
                words.append(hashlib.sha256(f.read()).hexdigest())
        text += " ".join(words) + "\n"
    with open(index, "w") as f:
        f.write(text)


def make_installation(root, revision="1.0"):
    """A scratch installation: a copy of the updater and current.rev."""
    return uf.make_installation(root, revision, tools=(uf.UPDATER,))


def run_updater(installation, *args, **options):
    """Runs the updater of the installation (options as for
    update_fixtures.run_program); returns (status, output with standard
    error merged into it)."""
    result = uf.run_updater(installation, *args, merge_errors=True, **options)
    return result.returncode, result.stdout


def scratch_dir(name):
    """A fresh directory that the FTP servers may read (mode 0755)."""
    directory = tempfile.mkdtemp(prefix=name + ".")
    os.chmod(directory, 0o755)
    return directory


def check_installed(test, installation, status, output, steps=("1.1", "1.2")):
    """Checks that an install run brought the installation through `steps`."""
    test.assertEqual(status, 0, output)
    for revision in steps:
        test.assertIn("%s installed" % revision, output)
        with open(os.path.join(installation, "plugins", "step-%s.txt" % revision)) as f:
            test.assertEqual(f.read(), step_contents(revision))
    test.assertIn("Update finished.  Current version is %s" % steps[-1], output)
    with open(os.path.join(installation, "current.rev")) as f:
        test.assertEqual(f.read().split(), [steps[-1]])


class RepositoryTestCase(unittest.TestCase):
    """A test case with a fresh FTP root holding a repository of two steps
    (root/pub) and an installation at 1.0, removed after each test."""

    def setUp(self):
        self.work = scratch_dir(type(self).__name__)
        self.root = os.path.join(self.work, "ftproot")
        self.archives = make_repository(self.root)
        self.installation = make_installation(os.path.join(self.work, "installation"))

    def tearDown(self):
        shutil.rmtree(self.work)
