"""Attacks on a root update run by a local account or a hostile peer,
performed against the built programs: each must be refused, and nothing
outside the installation and the repository may change."""

import os
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_fixtures import NOBODY, as_nobody, open_to_all, tree_state  # noqa: E402
from update_fixtures import (listing, read, run_program, run_updater,  # noqa: E402
                             scratch_for, write)

FAILED_AT_30 = "Update failed.  Current version is 3.0"


class AttackTest(unittest.TestCase):
    """A scratch installation at 3.0 with a directory "outside" beside it
    that holds a root-only file; tearDown checks that "outside" is as it
    was."""

    def setUp(self):
        self.s = scratch_for(self, "3.0")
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


class RepositoryDirectoryTest(AttackTest):
    """An account that can write the repository directory plants links to
    files it cannot read, a FIFO and a link to a device."""

    def test_links_fifos_and_devices_are_refused_with_their_own_text(self):
        s = self.s
        os.chown(s.repo, NOBODY, NOBODY)
        retrieved = s.path("mirror")
        cases = {
            "link to a root-only file": (["ln", "-s", self.outside + "/secret", "u31.zip"],
                                         "Couldn't get update file u31.zip: not a regular file"),
            "link to a device": (["ln", "-s", "/dev/zero", "u31.zip"],
                                 "Couldn't get update file u31.zip: not a regular file"),
            "fifo": (["mkfifo", "u31.zip"],
                     "Couldn't get update file u31.zip: not a regular file"),
        }
        for what, (plant, message) in cases.items():
            with self.subTest(what=what):
                for name in os.listdir(s.repo):
                    os.remove(os.path.join(s.repo, name))
                write(os.path.join(s.repo, "update.rev"), "3.0 3.1 u31.zip 10\n")
                result = as_nobody(*plant, cwd=s.repo)
                self.assertEqual(result.returncode, 0, result.stderr)
                status, output, _ = s.run("-r", "mirror")
                self.assertEqual(output, "Getting update index\nError: " + message + "\n")
                self.assertFalse(os.path.exists(os.path.join(retrieved, "u31.zip")))
        # The index itself as a FIFO: refused at once, no run left waiting.
        os.remove(os.path.join(s.repo, "update.rev"))
        os.mkfifo(os.path.join(s.repo, "update.rev"))
        status, output, _ = s.run()
        self.assertEqual(output.splitlines()[-1],
                         "Error: Could not retrieve the update database: not a regular file")


class ProgramDirectoryTest(AttackTest):
    """The caller's directory holds its own add_db, which a root run must
    never start."""

    def setUp(self):
        super().setUp()
        self.caller = os.path.join(self.s.root, "caller")
        self.marker = os.path.join(self.outside, "trap-ran")
        write(os.path.join(self.caller, "add_db"),
              "#!/bin/sh\ntouch %s\n" % self.marker, 0o755)
        write(os.path.join(self.caller, "current.rev"), "3.0\n")
        self.s.add_step("3.0", "3.1", databases=["CVE-9\tnine\n"])
        self.outside_before = tree_state(self.outside)

    def assert_installed_from_program_directory(self, result):
        self.assertEqual(result.stdout.splitlines()[-1],
                         "Update finished.  Current version is 3.1", result.stdout)
        self.assertEqual(self.s.database()["CVE-9"], "nine")
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(sorted(os.listdir(self.caller)), ["add_db", "current.rev"])

    def test_a_bare_name_on_the_search_path(self):
        env = dict(os.environ, PATH=self.s.inst + ":" + os.environ["PATH"])
        result = run_program("scanner-update", "file", self.s.repo, env=env, cwd=self.caller)
        self.assert_installed_from_program_directory(result)

    def test_a_symbolic_link_to_the_program(self):
        link = os.path.join(self.caller, "scanner-update")
        os.symlink(self.s.path("scanner-update"), link)
        result = run_program(link, "file", self.s.repo, cwd=self.caller)
        os.remove(link)
        self.assert_installed_from_program_directory(result)

    def test_a_program_directory_that_cannot_be_entered_stops_the_run(self):
        # Started from an anonymous memory file, the program has no directory
        # that holds it.
        with open(self.s.path("scanner-update"), "rb") as program:
            memory = os.memfd_create("scanner-update", 0)
            os.write(memory, program.read())
        try:
            result = run_program("scanner-update", "file", self.s.repo, cwd=self.caller,
                                 executable="/proc/self/fd/%d" % memory, pass_fds=(memory,))
        finally:
            os.close(memory)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertRegex(result.stderr, "^Cannot enter the program directory .*\n$")
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(sorted(os.listdir(self.caller)), ["add_db", "current.rev"])
        self.assertEqual(read(self.s.path("current.rev")), "3.0\n")


class PermissiveUmaskTest(AttackTest):
    def test_files_of_a_run_under_umask_000_are_not_writable_by_others(self):
        s = self.s
        s.add_step("3.0", "3.1", notes="notes", files={"plugins/a.nasl": ("a", 0o644, (0, 0))})
        write(s.path("plugins/a.nasl"), "old a")
        result = run_updater(s.inst, "file", s.repo, preexec_fn=lambda: os.umask(0))
        self.assertEqual(result.stdout.splitlines()[-1], "Update finished.  Current version is 3.1")
        for name in ("current.rev", "UpdateNotes", "update.rev", "tmp", "tmp/3.1", "backup",
                     "backup/3.0", "backup/3.0/plugins"):
            with self.subTest(name=name):
                self.assertEqual(os.stat(s.path(name)).st_mode & 0o022, 0)
        attempt = as_nobody("sh", "-c", "echo 1.0 > current.rev", cwd=s.inst)
        self.assertNotEqual(attempt.returncode, 0)
        self.assertEqual(read(s.path("current.rev")), "3.1\n")


class LogFileTest(AttackTest):
    """An account that owns the directory of the log plants a link or a
    FIFO where the log goes."""

    def plant(self, command):
        logs = self.s.path("logs")
        os.makedirs(logs, exist_ok=True)
        os.chown(logs, NOBODY, NOBODY)
        for name in os.listdir(logs):
            os.remove(os.path.join(logs, name))
        result = as_nobody(*command, cwd=logs)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_updater_and_viewer_logs_are_not_taken_through_links(self):
        viewer = os.path.join(os.environ.get("BUILD_DIR", ""), "scanner-update-view")
        self.s.add_step("3.0", "3.1")
        cases = {
            "link to a root-only file": ["ln", "-s", self.outside + "/secret", "update.log"],
            "link to a new file": ["ln", "-s", self.outside + "/sub/new.log", "update.log"],
            "fifo": ["mkfifo", "update.log"],
        }
        for what, command in cases.items():
            for program in ("updater", "viewer"):
                with self.subTest(what=what, program=program):
                    self.plant(command)
                    if program == "updater":
                        words = [self.s.path("scanner-update"), "-l", "logs/update.log"]
                    else:
                        words = [self.s.path("scanner-update-view"), "--log",
                                 self.s.path("logs/update.log")]
                        if not os.path.exists(words[0]):
                            os.symlink(viewer, words[0])
                    result = run_program(*words, "file", self.s.repo, cwd=self.s.inst)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("Unable to open logfile ", result.stderr)
                    self.assertEqual(read(self.s.path("current.rev")), "3.0\n")


class TerminalTextTest(AttackTest):
    def test_notes_and_entry_names_cannot_drive_the_terminal(self):
        s = self.s
        notes = b"\x1b]0;owned\x07\x1b[2Jclear \xc2\x9b2J \x9b2J tab\tok"
        s.add_raw_step("3.0", "3.1", "u31.zip", [("linux%644%0%0", "linux\n"),
                                                 ("a\x1b[2Jb%644%0%0", "x")], comment=notes)
        result = run_updater(s.inst, "-l", "update.log", "file", s.repo)
        self.assertEqual(result.returncode, 0)
        with open(s.path("update.log"), "rb") as f:
            log = f.read()
        self.assertIn(b"COMMENT: ?]0;owned??[2Jclear ?2J ?2J tab\tok\n", log)
        self.assertIn(b"FILE: a?[2Jb\n", log)
        for byte in set(log):
            self.assertTrue(byte in (9, 10) or 0x20 <= byte < 0x7f, hex(byte))
        with open(s.path("UpdateNotes"), "rb") as f:
            self.assertIn(notes, f.read())


class MakeUpdateDefaultsTest(AttackTest):
    def test_an_ordinary_publisher_cannot_give_files_away_or_make_them_writable(self):
        s = self.s
        staging = os.path.join(s.root, "staging")
        repo = os.path.join(s.root, "published")
        os.makedirs(repo)
        os.chown(repo, NOBODY, NOBODY)
        make_update = os.path.join(os.environ.get("BUILD_DIR", ""), "make-update")
        for mode, refused in ((0o644, False), (0o664, True), (0o646, True), (0o4755, True),
                              (0o2755, True)):
            with self.subTest(mode=oct(mode)):
                shutil.rmtree(staging, ignore_errors=True)
                staged = os.path.join(staging, "bin/scanner")
                write(staged, "scanner\n", mode, (NOBODY, NOBODY))
                os.chmod(staged, mode)  # the change of owner cleared set-id bits
                os.chown(staging, NOBODY, NOBODY)
                os.chown(os.path.join(staging, "bin"), NOBODY, NOBODY)
                before = tree_state(repo)
                result = as_nobody(make_update, staging, repo, "3.0", "3.1")
                if refused:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("bin/scanner: mode %04o" % mode, result.stderr)
                    self.assertEqual(tree_state(repo), before)
                    # The same step again for every mode: -r replaces it.
                    forced = as_nobody(make_update, "-f", "-r", "-a", "forced.zip", staging,
                                       repo, "9.0", "9.1")
                    self.assertEqual(forced.returncode, 0, forced.stderr)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with zipfile.ZipFile(os.path.join(repo, "update-3.1.zip")) as zf:
                        self.assertIn("bin/scanner%644%0%0", zf.namelist())
                    os.remove(os.path.join(repo, "update-3.1.zip"))
                    os.remove(os.path.join(repo, "update.rev"))

    def test_root_staging_a_developers_checkout_gives_files_to_root(self):
        # The checkout belongs to a developer's account (1000); root runs
        # make-update on it.
        staging = os.path.join(self.s.root, "checkout")
        write(os.path.join(staging, "bin/scanner"), "scanner\n", 0o755, (1000, 1000))
        make_update = os.path.join(os.environ.get("BUILD_DIR", ""), "make-update")
        for options, entry in (([], "bin/scanner%755%0%0"),
                               (["-k"], "bin/scanner%755%1000%1000"),
                               (["-k", "-o", "0"], "bin/scanner%755%0%1000"),
                               (["-g", "30"], "bin/scanner%755%0%30")):
            with self.subTest(options=options):
                repo = os.path.join(self.s.root, "published" + "".join(options))
                result = subprocess.run([make_update] + options + [staging, repo, "3.0", "3.1"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                with zipfile.ZipFile(os.path.join(repo, "update-3.1.zip")) as zf:
                    self.assertEqual([n for n in zf.namelist() if n.startswith("bin/")], [entry])


if __name__ == "__main__":
    unittest.main()
