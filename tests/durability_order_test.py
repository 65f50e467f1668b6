"""What a power cut could leave depends on the order in which the updater's
writes reach the disk. Traced with strace, a real install must make every
backup copy durable before it gets its name, and every extracted file
durable before the revision reached is recorded."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import (STRACE, read, run_updater, scratch_for,  # noqa: E402
                             strace_words, write)

CALL = re.compile(r'^(\w+)\((.*)\) += (-?\d+)')


class TracedInstall:
    """A step that replaces a.bin and b.bin and adds c.bin, installed under
    strace."""

    def build_step(self, program):
        """With `program`, the step carries an update program, so its
        backups are copies; without, links."""
        self.s = scratch_for(self, "3.0")
        entries = [("linux%644%0%0", "linux\n")]
        if program:
            entries.append(("3.1.exe%755%0%0", "#!/bin/sh\nexit 0\n"))
        for name in ("a", "b", "c"):
            if name != "c":  # c is added by the step
                write(self.s.path("data/%s.bin" % name), "old %s\n" % name)
            entries.append(("data/%s.bin%%644%%0%%0" % name, "new %s\n" % name * 100000))
        self.s.add_raw_step("3.0", "3.1", "u31.zip", entries)

    def traced_install(self):
        trace = os.path.join(self.s.root, "trace")
        result = run_updater(self.s.inst, "file", self.s.repo, timeout=300, prefix=strace_words(
            "openat,linkat,rename,renameat,renameat2,syncfs,fsync", trace))
        self.assertEqual(result.stdout.splitlines()[-1],
                         "Update finished.  Current version is 3.1", result.stdout)
        calls = []
        with open(trace) as f:
            for line in f:
                match = CALL.match(line)
                if match:
                    calls.append((match.group(1), match.group(2), int(match.group(3))))
        return calls

    def synced_between(self, calls, first, last, descriptor=None):
        """True when a sync of a file system, or of the file open as
        `descriptor`, came between."""
        return any(result == 0 and (name == "syncfs" or
                                    (name == "fsync" and arguments == str(descriptor)))
                   for name, arguments, result in calls[first + 1:last])

    def placed_and_recorded(self, calls):
        """The indexes of the calls that put the step's files in place, and
        of those that rename current.rev into place."""
        placed = [i for i, (n, a, r) in enumerate(calls)
                  if n in ("renameat", "renameat2") and re.search(r'"[abc]\.bin\.tmp', a)
                  and r == 0]
        recorded = [i for i, (n, a, r) in enumerate(calls)
                    if n == "rename" and a.endswith('"current.rev"') and r == 0]
        return placed, recorded


@unittest.skipUnless(STRACE, "strace is needed to see the order of the calls")
class DurabilityOrderTest(TracedInstall, unittest.TestCase):
    def setUp(self):
        self.build_step(program=True)

    def test_copies_and_new_files_reach_the_disk_before_what_relies_on_them(self):
        calls = self.traced_install()
        # Each backup copy: created under its temporary name, synced, named.
        copies = 0
        for index, (name, arguments, result) in enumerate(calls):
            if (name not in ("rename", "renameat") or "%part" not in arguments
                    or "%backup-record" in arguments):
                continue
            temporary = arguments.split('"')[1]
            created = [i for i, (n, a, r) in enumerate(calls[:index])
                       if n == "openat" and '"%s"' % temporary in a and r >= 0]
            self.assertEqual(len(created), 1, temporary)
            descriptor = calls[created[0]][2]
            self.assertTrue(self.synced_between(calls, created[0], index, descriptor), temporary)
            copies += 1
        self.assertEqual(copies, 2)
        # Every extracted file is put in place, then synced, before the
        # revision file that says 3.1 is renamed into place.
        placed, recorded = self.placed_and_recorded(calls)
        self.assertEqual(len(placed), 3)
        # The run also rewrites current.rev as it starts; the last one says 3.1.
        self.assertLess(max(placed), recorded[-1])
        self.assertTrue(self.synced_between(calls, max(placed), recorded[-1]))
        for name in ("a", "b", "c"):
            self.assertEqual(read(self.s.path("data/%s.bin" % name)), "new %s\n" % name * 100000)
        self.assertEqual(read(self.s.path("backup/3.0/data/a.bin")), "old a\n")


@unittest.skipUnless(STRACE, "strace is needed to see the order of the calls")
class LinkedBackupOrderTest(TracedInstall, unittest.TestCase):
    def setUp(self):
        self.build_step(program=False)

    def test_links_reach_the_disk_before_the_files_they_save_are_replaced(self):
        calls = self.traced_install()
        links = [i for i, (n, a, r) in enumerate(calls)
                 if n == "linkat" and re.search(r'"backup/3\.0/data/[ab]\.bin"', a) and r == 0]
        self.assertEqual(len(links), 2)
        self.assertFalse(any("%part" in a for n, a, r in calls if n in ("rename", "renameat")
                             and "%backup-record" not in a))
        placed, recorded = self.placed_and_recorded(calls)
        self.assertEqual(len(placed), 3)
        # The links' names are on disk before the first file they save is
        # replaced, and so before the revision is recorded.
        self.assertLess(max(links), min(placed))
        self.assertTrue(self.synced_between(calls, max(links), min(placed)))
        self.assertTrue(self.synced_between(calls, max(placed), recorded[-1]))
        for name in ("a", "b"):
            self.assertEqual(read(self.s.path("backup/3.0/data/%s.bin" % name)), "old %s\n" % name)


if __name__ == "__main__":
    unittest.main()
