"""The programs that ship beside the updater: the merge tool add_db and the
publisher's make-update."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_fixtures import installation_tree  # noqa: E402
from update_fixtures import build_tool, read, scratch_for, vdb, write  # noqa: E402


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ScratchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="scanner-update-tools.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


class AddDbTest(ScratchTest):
    def add_db(self, *arguments):
        return subprocess.run([build_tool("add_db"), *arguments], cwd=self.dir,
                              capture_output=True, text=True)

    def merge(self, records_text, name="new.vdb"):
        write(self.path(name), records_text)
        return self.add_db(name, "vulndata")

    def records(self):
        result = self.add_db("-l", "vulndata")
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(line.split(" ", 1) for line in result.stdout.splitlines())

    def test_later_records_replace_earlier_ones(self):
        self.assertEqual(self.merge("# comment\n\nA\tfirst a\nB\tb\nA\tsecond a\n").returncode, 0)
        self.assertEqual(self.records(), {"A": "second a", "B": "b"})
        self.assertEqual(self.merge(vdb({"B": "new b", "C": "c"})).returncode, 0)
        self.assertEqual(self.records(), {"A": "second a", "B": "new b", "C": "c"})
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["new.vdb", "vulndata.dat", "vulndata.idx"])

    def test_bad_input_fails_with_a_message_and_changes_nothing(self):
        self.merge(vdb({"A": "a"}))
        before = (read(self.path("vulndata.idx")), read(self.path("vulndata.dat")))
        cases = {
            "no tab": ("A a\n", "malformed record at line 1"),
            "empty id": ("\ta\n", "malformed record at line 1"),
            "bad id character": ("ok\tfine\nA/B\tx\n", "malformed record at line 2"),
        }
        for what, (text, message) in cases.items():
            with self.subTest(what=what):
                result = self.merge(text, "bad.vdb")
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
        missing = self.add_db("missing.vdb", "vulndata")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("cannot open missing.vdb", missing.stderr)
        self.assertNotEqual(self.add_db("only-one-argument").returncode, 0)
        self.assertEqual((read(self.path("vulndata.idx")), read(self.path("vulndata.dat"))),
                         before)

    def test_an_index_left_stale_by_a_crash_is_rebuilt_by_the_next_merge(self):
        self.merge(vdb({"A": "a"}))
        old_index = read(self.path("vulndata.idx"))
        self.merge(vdb({"B": "b"}))
        # A crash between replacing the data and replacing the index.
        write(self.path("vulndata.idx"), old_index)
        write(self.path("vulndata.idx.new"), "half written")
        stale = self.add_db("-l", "vulndata")
        self.assertNotEqual(stale.returncode, 0)
        self.assertIn("does not match", stale.stderr)
        self.assertEqual(self.merge(vdb({"C": "c"})).returncode, 0)
        self.assertEqual(self.records(), {"A": "a", "B": "b", "C": "c"})


class MakeUpdateTest(ScratchTest):
    def make_update(self, *arguments):
        return subprocess.run([build_tool("make-update"), *arguments], cwd=self.dir,
                              capture_output=True, text=True)

    def stage(self, files):
        staging = self.path("staging")
        for name, (text, mode, owner) in files.items():
            write(os.path.join(staging, name), text, mode, owner)
        return staging

    def test_archive_carries_modes_owners_tag_notes_databases_and_program(self):
        staging = self.stage({"bin/scanner": ("scanner", 0o750, (10, 20)),
                              "docs/readme": ("readme", 0o644, (0, 0))})
        write(self.path("notes"), "Notes line 1\nline 2\n")
        write(self.path("one.vdb"), vdb({"A": "a"}))
        write(self.path("program"), "#!/bin/sh\n", 0o700)
        result = self.make_update("-k", "-n", "notes", "-d", "one.vdb", "-p", "program", "-a",
                                  "u31.zip", staging, "repo", "3.0", "3.1")
        self.assertEqual(result.returncode, 0, result.stderr)

        archive = self.path("repo/u31.zip")
        with zipfile.ZipFile(archive) as zf:
            self.assertEqual(zf.namelist(), ["bin/scanner%750%10%20", "docs/readme%644%0%0",
                                             "one.vdb%644%0%0", "3.1.exe%755%0%0",
                                             "linux%644%0%0"])
            self.assertEqual(zf.comment, b"Notes line 1\nline 2\n")
            self.assertEqual(zf.read("bin/scanner%750%10%20"), b"scanner")
            self.assertIsNone(zf.testzip())
        self.assertEqual(read(self.path("repo/update.rev")),
                         "3.0 3.1 u31.zip %d %s\n" % (os.path.getsize(archive),
                                                      sha256_of(archive)))

    def test_owner_group_override_and_no_platform_tag(self):
        staging = self.stage({"x": ("x", 0o600, (1, 2))})
        write(self.path("repo/update.rev"), "2.0 3.0 old.zip 10")  # last line lacks its newline
        result = self.make_update("-o", "0", "-g", "7", "-T", staging, "repo", "3.0", "3.1")
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = self.path("repo/update-3.1.zip")
        with zipfile.ZipFile(archive) as zf:
            self.assertEqual(zf.namelist(), ["x%600%0%7"])
            self.assertEqual(zf.comment, b"")
        self.assertEqual(read(self.path("repo/update.rev")),
                         "2.0 3.0 old.zip 10\n3.0 3.1 update-3.1.zip %d %s\n"
                         % (os.path.getsize(archive), sha256_of(archive)))

    def test_refuses_what_would_break_the_index_or_the_archive(self):
        staging = self.stage({"x": ("x", 0o644, (0, 0))})
        write(self.path("not-a-database"), "")
        cases = {
            "archive name with a slash": ["-a", "sub/u.zip", staging, "repo", "1", "2"],
            "revision with a blank": [staging, "repo", "1 0", "2"],
            "database file not ending in .vdb": ["-d", "not-a-database", staging, "repo", "1",
                                                 "2"],
            "missing staging directory": ["missing", "repo", "1", "2"],
            "owner not a number": ["-o", "root", staging, "repo", "1", "2"],
        }
        for what, arguments in cases.items():
            with self.subTest(what=what):
                result = self.make_update(*arguments)
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stderr)
                self.assertFalse(os.path.exists(self.path("repo/update.rev")))

    def repository_files(self):
        repo = self.path("repo")
        files = {}
        for name in sorted(os.listdir(repo)):
            with open(os.path.join(repo, name), "rb") as f:
                files[name] = f.read()
        return files

    def test_a_step_the_repository_has_is_refused_unless_replaced(self):
        first = self.stage({"x": ("first", 0o644, (0, 0))})
        self.assertEqual(self.make_update(first, "repo", "1", "2").returncode, 0)
        published = self.repository_files()
        write(self.path("other/x"), "second")
        cases = {
            "the same step again": ([self.path("other"), "repo", "1", "2"],
                                    "update.rev already has a step from 1 (-r replaces it)"),
            "another target from the same revision": (
                [self.path("other"), "repo", "1", "3"],
                "update.rev already has a step from 1 (-r replaces it)"),
            "an archive name already published": (
                ["-a", "update-2.zip", self.path("other"), "repo", "2", "3"],
                "update-2.zip is already in repo (-r replaces it)"),
        }
        for what, (arguments, message) in cases.items():
            with self.subTest(what=what):
                result = self.make_update(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.repository_files(), published)
        # -r replaces the step in place, archive and line; the index stays one
        # chain that the repository check passes.
        self.assertEqual(self.make_update(self.stage({"y": ("y", 0o644, (0, 0))}), "repo",
                                          "2", "3").returncode, 0)
        replaced = self.make_update("-r", self.path("other"), "repo", "1", "2")
        self.assertEqual(replaced.returncode, 0, replaced.stderr)
        archive = self.path("repo/update-2.zip")
        with zipfile.ZipFile(archive) as zf:
            self.assertEqual(zf.read("x%644%0%0"), b"second")
        lines = read(self.path("repo/update.rev")).splitlines()
        self.assertEqual([line.split()[:2] for line in lines], [["1", "2"], ["2", "3"]])
        self.assertEqual(lines[0].split()[3:], [str(os.path.getsize(archive)), sha256_of(archive)])
        self.assertEqual(sorted(os.listdir(self.path("repo"))),
                         ["update-2.zip", "update-3.zip", "update.rev"])
        checked = self.make_update("-c", "repo")
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))


class HelpTest(ScratchTest):
    """--help on standard output with status 0; every other command line
    keeps its old meaning."""

    def run_tool(self, tool, *arguments):
        return subprocess.run([build_tool(tool), *arguments], cwd=self.dir,
                              capture_output=True, text=True)

    def test_help(self):
        for tool, first_line, options in (
                ("make-update", "usage: make-update [-a archive] [-n notes]",
                 ["-a ARCHIVE", "-n FILE", "-d FILE", "-p FILE", "-o OWNER", "-g GROUP", "-k",
                  "-T", "-f", "--help", "--version"]),
                ("add_db", "usage: add_db FILE.vdb DATABASE", [])):
            with self.subTest(tool=tool):
                result = self.run_tool(tool, "--help")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith(first_line), result.stdout)
                for option in options:
                    self.assertIn("\n  %s " % option, result.stdout)
        # Not alone on the command line, --help is no answer but a usage error.
        for tool, arguments in (("make-update", ["--help", "x"]), ("add_db", ["--help", "x"]),
                                ("add_db", ["x"]), ("make-update", [])):
            with self.subTest(tool=tool, arguments=arguments):
                result = self.run_tool(tool, *arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn("usage: %s " % tool, result.stderr)


class ArchivesReadAsWrittenTest(ScratchTest):
    """Archives of other zip writers: an installation extracts only what it
    decodes and checks, and make-update -c reads every archive (and the
    index) as an installation would; make-update writes nothing that an
    installation would refuse."""

    def make_update(self, *arguments):
        return subprocess.run([build_tool("make-update"), *arguments], cwd=self.dir,
                              capture_output=True, text=True)

    def zip_with_info_zip(self, archive, files, *options):
        """An archive written by Info-ZIP's zip from a staging tree of `files`."""
        staging = self.path("zip-staging")
        shutil.rmtree(staging, ignore_errors=True)
        for name, text in files.items():
            write(os.path.join(staging, name), text)
        subprocess.run(["zip", "-q", "-X", *options, archive, *sorted(files)], cwd=staging,
                       check=True)

    def add_index_line(self, repository, start, end, archive):
        path = os.path.join(repository, archive)
        with open(os.path.join(repository, "update.rev"), "a") as index:
            index.write("%s %s %s %d %s\n" % (start, end, archive, os.path.getsize(path),
                                               sha256_of(path)))

    @staticmethod
    def tree_but_the_index(directory):
        """The installation's tree less the index each run fetches and the
        record of the step under way."""
        return {name: what for name, what in installation_tree(directory).items()
                if name not in ("update.rev", "progress.upd")}

    def test_an_archive_of_bzip2_entries_is_refused_with_nothing_installed(self):
        s = scratch_for(self)
        self.zip_with_info_zip(os.path.join(s.repo, "update-3.1.zip"),
                               {"linux": "linux\n", "plugins/a.nasl": "plugin\n" * 50},
                               "-Z", "bzip2", "-D")
        self.add_index_line(s.repo, "3.0", "3.1", "update-3.1.zip")
        before = self.tree_but_the_index(s.inst)
        status, output, _ = s.run("-v")
        self.assertEqual(status, 0, output)
        self.assertIn("Error: Couldn't read archive file\n", output)
        self.assertRegex(output, r"(linux|plugins/a\.nasl): compressed with bzip2 \(method 12\), "
                                 r"which installations do not read")
        self.assertNotIn("installed", output)
        self.assertEqual(self.tree_but_the_index(s.inst), before)

    def test_a_name_with_a_backslash_is_refused_with_nothing_installed(self):
        s = scratch_for(self)
        s.add_raw_step("3.0", "3.1", "update-3.1.zip",
                       [("linux", b"linux\n"), ("plugins\\a.nasl%644%0%0", b"plugin\n")])
        before = self.tree_but_the_index(s.inst)
        status, output, _ = s.run("-v")
        self.assertIn("Error: Couldn't read archive file\n", output)
        self.assertIn("plugins\\a.nasl%644%0%0: its name holds a backslash", output)
        self.assertEqual(self.tree_but_the_index(s.inst), before)
        self.assertFalse(os.path.exists(os.path.join(s.inst, "plugins\\a.nasl")))

    def test_check_reads_every_archive_and_the_index_as_an_installation_would(self):
        repository = self.path("repo")
        staging = self.path("staging")
        write(os.path.join(staging, "plugins/a.nasl"), "plugin\n")
        self.assertEqual(self.make_update(staging, "repo", "1.0", "1.1").returncode, 0)
        self.zip_with_info_zip(os.path.join(repository, "bzip2.zip"),
                               {"linux": "linux\n", "plugins/b.nasl": "b\n" * 40},
                               "-Z", "bzip2", "-D")
        self.add_index_line(repository, "1.1", "1.2", "bzip2.zip")
        # zip -r stores the directories as entries of their own.
        self.zip_with_info_zip(os.path.join(repository, "dirs.zip"),
                               {"linux": "linux\n", "docs/readme": "readme\n"}, "-r")
        subprocess.run(["zip", "-q", "-r", os.path.join(repository, "dirs.zip"), "docs"],
                       cwd=self.path("zip-staging"), check=True)
        self.add_index_line(repository, "1.2", "1.3", "dirs.zip")
        with zipfile.ZipFile(os.path.join(repository, "untagged.zip"), "w") as zf:
            zf.writestr("../outside%644%0%0", "x\n")
        self.add_index_line(repository, "1.3", "1.4", "untagged.zip")
        result = self.make_update("-c", "repo")
        self.assertEqual(result.returncode, 1, result.stdout)
        faults = result.stderr
        self.assertRegex(faults, r"repo/bzip2\.zip: entry (linux|plugins/b\.nasl): compressed "
                                 r"with bzip2 \(method 12\)")
        self.assertIn("make-update: repo/dirs.zip: entry docs/: a directory entry", faults)
        self.assertIn("make-update: repo/untagged.zip: entry ../outside%644%0%0: leads out of the "
                      "installation", faults)
        self.assertIn("make-update: repo/untagged.zip: no entry is named \"linux\"", faults)
        self.assertNotIn("update-1.1.zip", faults)
        # A byte-order mark before the first revision makes that step unreachable.
        index = os.path.join(repository, "update.rev")
        with open(index, "rb") as f:
            text = f.read()
        with open(index, "wb") as f:
            f.write(b"\xef\xbb\xbf" + text)
        result = self.make_update("-c", "repo")
        self.assertIn("repo/update.rev:1: a byte-order mark before the revision", result.stderr)

    def test_a_clean_repository_has_no_faults(self):
        staging = self.path("staging")
        write(os.path.join(staging, "plugins/a.nasl"), "plugin\n")
        self.assertEqual(self.make_update(staging, "repo", "1.0", "1.1").returncode, 0)
        result = self.make_update("-c", "repo")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("no faults found", result.stdout)

    def test_links_inside_the_staging_tree_are_stored_under_their_own_names(self):
        staging = self.path("staging")
        write(os.path.join(staging, "plugins/v2.nasl"), "version 2\n", 0o640)
        os.symlink("v2.nasl", os.path.join(staging, "plugins/latest.nasl"))
        result = self.make_update(staging, "repo", "1.0", "1.1")
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.path("repo/update-1.1.zip")) as zf:
            self.assertEqual(sorted(zf.namelist()), ["linux%644%0%0", "plugins/latest.nasl%640%0%0",
                                                     "plugins/v2.nasl%640%0%0"])
            self.assertEqual(zf.read("plugins/latest.nasl%640%0%0"), b"version 2\n")
        self.assertEqual(self.make_update("-c", "repo").returncode, 0)

    def test_what_installations_cannot_take_is_refused_with_nothing_written(self):
        def link_out(staging):
            os.symlink("/etc/shadow", os.path.join(staging, "plugins/link.nasl"))
            return "plugins/link.nasl: a symbolic link that leads out of the staging tree"

        def link_up(staging):
            write(os.path.join(self.dir, "outside.nasl"), "outside\n")
            os.symlink("../../outside.nasl", os.path.join(staging, "plugins/up.nasl"))
            return "plugins/up.nasl: a symbolic link that leads out of the staging tree"

        def fifo(staging):
            os.mkfifo(os.path.join(staging, "plugins/pipe"))
            return "plugins/pipe: neither a regular file nor a directory"

        def newline(staging):
            write(os.path.join(staging, "plugins/new\nline.nasl"), "x\n")
            return "plugins/new\nline.nasl: its name holds a control character"

        for make in (link_out, link_up, fifo, newline):
            with self.subTest(case=make.__name__):
                shutil.rmtree(self.path("staging"), ignore_errors=True)
                shutil.rmtree(self.path("repo"), ignore_errors=True)
                staging = self.path("staging")
                write(os.path.join(staging, "plugins/a.nasl"), "plugin\n")
                expected = make(staging)
                result = self.make_update(staging, "repo", "1.0", "1.1")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("make-update: " + expected, result.stderr)
                self.assertEqual(os.listdir(self.path("repo")), [])


if __name__ == "__main__":
    unittest.main()
