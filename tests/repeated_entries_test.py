"""An archive that names a path more than once: the backup record lists
each path once, at the place the entry list first gives it (the last
entry of the archive first), saved or added as the installation showed it
before the step, and the last entry's data is what stays installed."""

import os
import sys
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import read, scratch_for, write  # noqa: E402

# (entry path, data); the installation holds the "old" files beforehand,
# and a database file that the step does not bring (saved after the paths
# of the list).
OLD = ("a.nasl", "plugins/b.nasl", "vulndata.idx")
ENTRIES = (
    ("linux", "linux\n"),
    ("plugins/b.nasl", "b first\n"),
    ("new1.nasl", "new1 first\n"),
    ("a.nasl", "a first\n"),
    ("new2.nasl", "new2\n"),
    ("plugins/b.nasl", "b second\n"),
    ("new1.nasl", "new1 second\n"),
    ("a.nasl", "a second\n"),
)


class RepeatedEntriesTest(unittest.TestCase):
    def test_each_path_is_recorded_once_where_the_list_first_gives_it(self):
        s = scratch_for(self, "3.0")
        for path in OLD:
            write(s.path(path), "old\n")
        with warnings.catch_warnings():
            # zipfile warns of the repeated names this test is about.
            warnings.simplefilter("ignore", UserWarning)
            s.add_raw_step("3.0", "3.1", "u31.zip",
                           [(path + "%644%0%0", data) for path, data in ENTRIES])
        status, out, err = s.run()
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out.splitlines()[-1], "Update finished.  Current version is 3.1", out)
        lines = read(s.path("backup/3.0/%backup-record")).splitlines()
        listed = [line for line in lines if line.startswith(("saved ", "added "))]
        self.assertEqual(listed, [
            "saved a.nasl",
            "saved plugins/b.nasl",
            "saved vulndata.idx",
            "added new1.nasl",
            "added new2.nasl",
            "added linux",
        ], lines)
        self.assertEqual(lines[-1], "end")
        for path, data in (("a.nasl", "a second\n"), ("plugins/b.nasl", "b second\n"),
                           ("new1.nasl", "new1 second\n"), ("new2.nasl", "new2\n")):
            self.assertEqual(read(s.path(path)), data)
        for path in OLD:
            self.assertEqual(read(s.path("backup/3.0/" + path)), "old\n")


if __name__ == "__main__":
    unittest.main()
