"""An install of 20,000 entries beside one of a single entry: both must
replace every file and save every original. Each run's peak resident memory
is printed for comparison (the figures and their target live in
bench/README.md; this test checks only that the installs are right)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import read, run_updater, scratch_for, write  # noqa: E402

TIME = "/usr/bin/time"


def path_of(number):
    return "plugins/%02d/p%05d.nasl" % (number % 50, number)


@unittest.skipUnless(os.path.exists(TIME), "/usr/bin/time is needed to measure memory")
class ManyEntriesTest(unittest.TestCase):
    def install(self, count):
        """Installs a step replacing `count` files (and adding one); the
        updater's peak RSS in KiB."""
        s = scratch_for(self, "3.0")
        entries = [("linux%644%0%0", "linux\n"), ("plugins/added.nasl%644%0%0", "added\n")]
        for number in range(count):
            write(s.path(path_of(number)), "old %d\n" % number)
            entries.append((path_of(number) + "%644%0%0", "new %d\n" % number))
        s.add_raw_step("3.0", "3.1", "u31.zip", entries)
        measured = os.path.join(s.root, "rss")
        result = run_updater(s.inst, "file", s.repo, timeout=600,
                             prefix=[TIME, "-f", "%M", "-o", measured])
        self.assertEqual(result.stdout.splitlines()[-1],
                         "Update finished.  Current version is 3.1", result.stdout)
        for number in range(count):
            self.assertEqual(read(s.path(path_of(number))), "new %d\n" % number)
            self.assertEqual(read(s.path("backup/3.0/" + path_of(number))), "old %d\n" % number)
        self.assertEqual(read(s.path("plugins/added.nasl")), "added\n")
        self.assertFalse(os.path.exists(s.path("backup/3.0/plugins/added.nasl")))
        record = read(s.path("backup/3.0/%backup-record"))
        self.assertEqual(record.count("\nsaved "), count)
        self.assertIn("\nadded plugins/added.nasl\n", record)
        return int(read(measured).split()[-1])

    def test_twenty_thousand_entries_and_one(self):
        one = self.install(1)
        many = self.install(20000)
        print("\npeak RSS: 1 entry %d KiB, 20,000 entries %d KiB (%+d KiB)" %
              (one, many, many - one), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
