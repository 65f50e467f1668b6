"""Helpers for attack tests: a record of everything below a directory (to
show that an attack changed nothing outside the installation), and running
commands as the unprivileged account "nobody". Standard library only."""

import hashlib
import os
import stat
import subprocess

NOBODY = 65534


def tree_state(path):
    """Every name below path (path itself included) with its type, mode,
    owner, group and contents (a digest) or link target."""
    state = {}
    for top, dirs, files in os.walk(path):
        for name in ["."] + dirs + files:
            full = os.path.normpath(os.path.join(top, name))
            info = os.lstat(full)
            if stat.S_ISLNK(info.st_mode):
                what = "link " + os.readlink(full)
            elif stat.S_ISREG(info.st_mode):
                with open(full, "rb") as f:
                    what = "file " + hashlib.sha256(f.read()).hexdigest()
            else:
                what = "type %o" % stat.S_IFMT(info.st_mode)
            state[os.path.relpath(full, path)] = (what, info.st_mode & 0o7777, info.st_uid,
                                                  info.st_gid)
    return state


def installation_tree(directory):
    """The tree of an installation (tree_state) less what every run leaves:
    the lock file and tmp/."""
    return {name: what for name, what in tree_state(directory).items()
            if name != ".scanner-update.lock" and name.split("/")[0] != "tmp"}


def as_nobody(*command, **options):
    """Runs command as the account nobody; its CompletedProcess."""
    return subprocess.run(list(command), user=NOBODY, group=NOBODY, extra_groups=[],
                          capture_output=True, text=True, timeout=60, **options)


def open_to_all(*paths):
    """Lets every account pass through the given directories."""
    for path in paths:
        os.chmod(path, 0o755)
