"""Attacks on a root update run by a local account or a hostile peer,
performed against the built programs: each must be refused, and nothing
outside the installation and the repository may change."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_fixtures import NOBODY, as_nobody, open_to_all, tree_state  # noqa: E402
from update_fixtures import Scratch, listing, read, write  # noqa: E402

FAILED_AT_30 = "Update failed.  Current version is 3.0"


class AttackTest(unittest.TestCase):
    """A scratch installation at 3.0 with a directory "outside" beside it
    that holds a root-only file; tearDown checks that "outside" is as it
    was."""

    def setUp(self):
        self.s = Scratch("3.0")
        self.addCleanup(self.s.close)
        self.outside = os.path.join(self.s.root, "outside")
        write(os.path.join(self.outside, "secret"), "root only\n", 0o600)
        write(os.path.join(self.outside, "sub", "kept"), "kept\n", 0o644)
        open_to_all(self.s.root, self.s.inst, self.outside)
        self.outside_before = tree_state(self.outside)

    def tearDown(self):
        self.assertEqual(tree_state(self.outside), self.outside_before)

    def assert_refused(self, output, message):
        self.assertEqual(output.splitlines()[-2:], ["Error: " + message, FAILED_AT_30])
        self.assertEqual(read(self.s.path("current.rev")), "3.0\n")


class LinksInsideTheInstallationTest(AttackTest):
    """An account owns plugins/ and plants symbolic links there."""

    def plant(self, links):
        plugins = self.s.path("plugins")
        os.makedirs(plugins)
        write(os.path.join(plugins, "own.nasl"), "own\n")
        os.chown(plugins, NOBODY, NOBODY)
        for name, target in links.items():
            result = as_nobody("ln", "-s", target, os.path.join(plugins, name))
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_links_leading_out_are_refused_before_anything_is_written(self):
        outside = self.outside
        cases = {
            "directory link, absolute": ({"new": outside}, "plugins/new/x.nasl"),
            "directory link, relative": ({"up": "../../outside/sub"}, "plugins/up/x.nasl"),
            "file link to a root-only file": ({"old.nasl": outside + "/secret"},
                                              "plugins/old.nasl"),
            "dangling link": ({"gone.nasl": outside + "/created"}, "plugins/gone.nasl"),
        }
        for what, (links, entry) in cases.items():
            with self.subTest(what=what):
                self.setUp()
                self.plant(links)
                self.s.add_raw_step("3.0", "3.1", "u31.zip", [
                    ("linux%644%0%0", "linux\n"), ("plugins/own.nasl%644%0%0", "new own\n"),
                    (entry + "%4755%65534%65534", "#!/bin/sh\nid\n")])
                before = tree_state(self.s.path("plugins"))
                status, output, _ = self.s.run()
                self.assert_refused(output, "Update file holds an unsafe path: " + entry)
                self.assertNotIn("FILE:", output)
                self.assertEqual(tree_state(self.s.path("plugins")), before)
                self.assertFalse(os.path.exists(self.s.path("backup")))
                self.tearDown()

    def test_links_that_stay_inside_are_followed_and_files_replaced_whole(self):
        self.plant({"alias": "."})
        self.s.add_raw_step("3.0", "3.1", "u31.zip", [
            ("linux%644%0%0", "linux\n"), ("plugins/alias/own.nasl%640%0%0", "new own\n")])
        status, output, _ = self.s.run()
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.1")
        self.assertEqual(read(self.s.path("plugins/own.nasl")), "new own\n")
        self.assertEqual(read(self.s.path("backup/3.0/plugins/alias/own.nasl")), "own\n")
        self.assertEqual(os.stat(self.s.path("plugins/own.nasl")).st_mode & 0o7777, 0o640)
        self.assertEqual([n for n in listing(self.s.inst) if ".tmp" in n], [])

    def test_a_running_program_is_replaced(self):
        program = self.s.path("bin/tool")
        write(program, "", 0o755)
        with open("/bin/cat", "rb") as cat, open(program, "wb") as out:
            out.write(cat.read())
        running = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            self.s.add_raw_step("3.0", "3.1", "u31.zip", [
                ("linux%644%0%0", "linux\n"), ("bin/tool%755%0%0", "#!/bin/sh\necho new\n")])
            status, output, _ = self.s.run()
        finally:
            running.stdin.close()
            running.wait(timeout=60)
        self.assertEqual(output.splitlines()[-1], "Update finished.  Current version is 3.1")
        self.assertEqual(read(program), "#!/bin/sh\necho new\n")


if __name__ == "__main__":
    unittest.main()
