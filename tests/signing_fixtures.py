"""Signing helpers for end-to-end tests of signed repositories: key pairs
made with the real minisign (no password), the index signed with them, and
the index edited after signing. Standard library only."""

import os
import subprocess

from update_fixtures import read, write


def minisign(*arguments, **options):
    return subprocess.run(["minisign", *arguments], check=True, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60, **options)


def make_key(directory, name):
    """A key pair without password: (public key file, secret key file)."""
    public, secret = (os.path.join(directory, name + suffix) for suffix in (".pub", ".key"))
    minisign("-G", "-W", "-p", public, "-s", secret)
    return public, secret


def key_id(public):
    return read(public).splitlines()[0].rsplit(" ", 1)[1]


def sign(repository, secret, legacy=False, comment=None):
    """Signs the repository's update.rev into update.rev.minisig."""
    arguments = ["-S", "-s", secret, "-m", os.path.join(repository, "update.rev")]
    if legacy:
        arguments.append("-l")
    if comment is not None:
        arguments += ["-t", comment]
    minisign(*arguments)


def edit_index(repository, change):
    """Replaces update.rev by change(its lines)."""
    path = os.path.join(repository, "update.rev")
    write(path, "".join(line + "\n" for line in change(read(path).splitlines())))
