"""Helpers for the scanner-update-view tests: scratch installations with the
viewer beside an updater (real or fake), runs in a pipe or in a
pseudo-terminal, and what a terminal shows for the bytes written to it.
Standard library only."""
import os
import pty
import select
import signal
import struct
import subprocess
import tempfile
import time

import update_fixtures as uf

BUILD_DIR = uf.BUILD_DIR
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
RUN_TIMEOUT = 60


def scratch_installation(updater=None):
    """A directory holding a copy of the viewer and `updater` (a path)
    copied in as scanner-update; the real updater when None."""
    return uf.make_installation(tempfile.mkdtemp(prefix="view-test-"), None,
                                tools=(uf.VIEWER, uf.UPDATER), updater=updater)


def run_piped(directory, args, env=None):
    """Runs the viewer with standard output and error on pipes."""
    return uf.run_viewer(directory, *args, timeout=RUN_TIMEOUT, env=env, cwd=directory,
                         stdin=None)


def run_in_pty(directory, args, env_extra=None, columns=100, on_output=None):
    """Runs the viewer on a pseudo-terminal of `columns` columns. Calls
    on_output(master_fd, output so far) after every read. Returns the wait
    status and everything written to the terminal (bytes)."""
    env = dict(os.environ, TERM="xterm")
    env.pop("NO_COLOR", None)
    env.update(env_extra or {})
    pid, master = pty.fork()
    if pid == 0:
        try:
            import fcntl
            import termios
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            os.chdir(directory)
            os.execve(os.path.join(directory, "scanner-update-view"),
                      ["scanner-update-view"] + args, env)
        finally:
            os._exit(126)
    output = b""
    deadline = time.monotonic() + RUN_TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal is gone
                break
            if not data:
                break
            output += data
            if on_output:
                on_output(master, output)
        else:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(master)
    return status, output


def screen_of(output):
    """The lines a terminal shows for `output`: a carriage return starts the
    line over, the clear-to-end-of-line sequence is dropped."""
    text = output.decode(errors="replace").replace("\x1b[K", "")
    lines = []
    for raw in text.replace("\r\n", "\n").split("\n"):
        lines.append(raw.split("\r")[-1])
    return lines


def progress_bars(output):
    """For every bar drawn: the percentages it showed, in order."""
    bars = []
    text = output.decode(errors="replace").replace("\r\n", "\n")
    for line in text.split("\n"):
        drawn = [part for part in line.split("\r") if "%" in part and "[" in part]
        if drawn:
            bars.append([int(part.split("]")[1].split("%")[0]) for part in drawn])
    return bars


def terminate_after_first_output(directory, args):
    """Runs the viewer of `directory` with `args` in a session of its own,
    sends it SIGTERM once its first byte of output arrived, and returns its
    exit status (bounded: a viewer still there after 30 s is killed)."""
    viewer = subprocess.Popen([os.path.join(directory, "scanner-update-view")] + args,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        if not viewer.stdout.read(1):
            raise AssertionError("the viewer ended before it printed anything")
        viewer.send_signal(signal.SIGTERM)
        viewer.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
        viewer.stdout.close()
        viewer.stderr.close()
    return viewer.returncode
