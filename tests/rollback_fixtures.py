"""An installation at 1.0 and a repository of three steps up to 1.3 (files
replaced and added with their modes and owners, a database merge in every
step, an update program in one), for the tests of rollback and retention;
and `tree`, the comparable picture of a directory tree. Standard library
only."""

import os

from update_fixtures import VIEWER, WITH_VIEWER, Scratch, run_killed, run_viewer, vdb, write

OTHER = (1234, 1235)  # an owner and group other than root's
ROOT = (0, 0)

# The installation at 1.0, before any update: path -> (text, mode, owner).
BASE_FILES = {
    "bin/tool": ("tool 1.0\n", 0o755, ROOT),
    "etc/scanner.conf": ("conf 1.0\n", 0o640, OTHER),
    "docs/readme": ("readme 1.0\n", 0o644, ROOT),
    "plugins/base.nasl": ("base 1.0\n", 0o600, OTHER),
}
BASE_RECORDS = {"V1": "first record", "V2": "second record"}

# Each step: (from, to, files it brings, database records it merges, update
# program or None). Files: path -> (text, mode, owner).
STEPS = [
    ("1.0", "1.1",
     {"bin/tool": ("tool 1.1\n", 0o750, OTHER),
      "etc/scanner.conf": ("conf 1.1\n", 0o600, ROOT),
      "plugins/new/one.nasl": ("one 1.1\n", 0o644, ROOT)},
     {"V1": "first record, 1.1", "V3": "third record"}, None),
    ("1.1", "1.2",
     {"plugins/new/one.nasl": ("one 1.2\n", 0o640, OTHER),
      "plugins/deep/er/two.nasl": ("two 1.2\n", 0o644, ROOT),
      "docs/readme": ("readme 1.2\n", 0o444, OTHER)},
     {"V2": "second record, 1.2", "V4": "fourth record"}, "#!/bin/sh\nexit 0\n"),
    ("1.2", "1.3",
     {"bin/tool": ("tool 1.3\n", 0o2755, ROOT),
      "plugins/deep/er/two.nasl": ("two 1.3\n", 0o600, ROOT),
      "plugins/three.nasl": ("three 1.3\n", 0o644, OTHER)},
     {"V4": "fourth record, 1.3", "V5": "fifth record"}, None),
]
REVISIONS = ["1.0"] + [step[1] for step in STEPS]

# Files that are logs or fetched copies rather than installed state: the
# notes log keeps the notes of a step rolled back, and update.rev is the
# index last fetched (a plain install to an older revision saw a shorter
# one); the lock file is made by the first run of either program.
NOT_COMPARED = {"UpdateNotes", "update.rev", ".scanner-update.lock"}



def step_entries(to, files, records, program):
    entries = [("linux", b"")]
    for path, (text, mode, (owner, group)) in files.items():
        entries.append(("%s%%%o%%%d%%%d" % (path, mode, owner, group), text.encode()))
    entries.append(("db-%s.vdb%%644%%0%%0" % to, vdb(records).encode()))
    if program is not None:
        entries.append(("%s.exe%%755%%0%%0" % to, program.encode()))
    return entries


def tree(root):
    """Every path below root (but those NOT_COMPARED) with its type, mode,
    owner and contents."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root)
            if relative in NOT_COMPARED:
                continue
            info = os.lstat(path)
            data = None
            if os.path.islink(path):
                data = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
            found[relative] = (info.st_mode, info.st_uid, info.st_gid, data)
    return found


class Installation(Scratch):
    """A scratch installation at 1.0 with the viewer beside the updater and
    a repository holding the steps up to `last`."""

    def __init__(self, last="1.3"):
        super().__init__("1.0", WITH_VIEWER)
        for path, (text, mode, owner) in BASE_FILES.items():
            write(self.path(path), text, mode, owner)
        self.merge_records(BASE_RECORDS)
        os.remove(os.path.join(self.root, "records.vdb"))
        for start, end, files, records, program in STEPS[:REVISIONS.index(last)]:
            self.add_raw_step(start, end, "update-%s.zip" % end,
                              step_entries(end, files, records, program))

    def update(self):
        status, output, _ = self.run()
        assert status == 0 and "Update finished." in output, output
        return output

    def view(self, *words, kill_at=None):
        """Runs the viewer; given kill_at=(call, N), killed at its Nth call."""
        if kill_at:
            return run_killed(self.path(VIEWER), *kill_at, *words)
        return run_viewer(self.inst, *words)

    def installed(self):
        with open(self.path("current.rev")) as f:
            return f.read().strip()


def plain_installs():
    """The tree and database records of a plain install to every revision,
    each from a repository that ends there: what a rollback must equal."""
    plain = {}
    for revision in REVISIONS:
        installation = Installation(revision)
        try:
            if revision != "1.0":
                installation.update()
            plain[revision] = (tree(installation.inst), installation.database())
        finally:
            installation.close()
    return plain
