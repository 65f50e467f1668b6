"""scanner-update-view as an operator runs it, with the real updater beside
it: --quiet for cron, status 0 for runs with nothing to do, --status on an
installation at rest, after a cut-off step and while an update runs,
--help, --version, and the hint to --log for the updater's -l and -t."""
import os
import re
import select
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_fixtures as uf  # noqa: E402
import view_helpers as vh  # noqa: E402

LOG_HINT = ("scanner-update-view: the updater's -l and -t cannot be used through the viewer: "
            "use --log FILE (its lines carry timestamps)\n")


def project_version():
    """The version in the project() line of CMakeLists.txt."""
    with open(os.path.join(vh.SOURCE_DIR, "CMakeLists.txt")) as f:
        match = re.search(r"project\(scanner-update\s+VERSION\s+(\S+)", f.read())
    return match.group(1)


class ViewerInstallation(unittest.TestCase):
    """A scratch installation at 3.0 with the viewer beside the updater and
    an empty repository."""

    def setUp(self):
        self.scratch = uf.Scratch("3.0", uf.WITH_VIEWER)
        self.addCleanup(self.scratch.close)
        uf.write(os.path.join(self.scratch.repo, "update.rev"), "")

    def view(self, *words):
        return vh.run_piped(self.scratch.inst, list(words))

    def status(self):
        run = self.view("--status")
        self.assertEqual(run.stderr, "")
        lines = dict(line.split(": ", 1) for line in run.stdout.splitlines())
        return run.returncode, lines


class QuietRuns(ViewerInstallation):
    def test_a_finished_update_prints_nothing(self):
        self.scratch.add_step("3.0", "3.1", {"plugins/a.nasl": ("a\n", 0o644, None)}, notes="n")
        log = os.path.join(self.scratch.root, "view.log")
        run = self.view("--quiet", "--log", log, "file", self.scratch.repo)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual(uf.read(self.scratch.path("current.rev")), "3.1\n")
        # The log still gets every message.
        self.assertIn(": Update finished.  Current version is 3.1\n", uf.read(log))
        self.assertIn("COMMENT: n\n", uf.read(log))

    def test_a_failed_update_prints_its_error_and_closing_line(self):
        self.scratch.add_step("3.0", "3.1", {"plugins/a.nasl": ("a\n", 0o644, None)})
        archive = self.scratch.add_step("3.1", "3.2", {"plugins/b.nasl": ("b\n", 0o644, None)})
        os.unlink(archive)
        run = self.view("--quiet", "-v", "file", self.scratch.repo)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "")
        lines = run.stdout.splitlines()
        # The error, its cause (shown under --quiet too), the closing line.
        self.assertEqual(len(lines), 3, run.stdout)
        self.assertTrue(lines[0].startswith("Error: Couldn't get update file update-3.2.zip: "))
        self.assertEqual(lines[1], archive + ": No such file or directory")
        self.assertEqual(lines[2], "Update failed.  Current version is 3.1")

    def test_a_refused_run_prints_its_error_once(self):
        uf.write(self.scratch.path("current.rev"), "")
        run = self.view("--quiet", "file", self.scratch.repo)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "Error: Could not discover current revision\n%s: its first "
                                     "line does not hold one revision alone\n"
                         % self.scratch.path("current.rev"))


class NothingToDo(ViewerInstallation):
    def test_runs_with_nothing_to_do_end_with_status_0(self):
        retrieved = os.path.join(self.scratch.root, "retrieved")
        # The retrieve-only run leaves the index in `retrieved`, with no step
        # for the signature listing.
        cases = (
            (["-r", retrieved, "file", self.scratch.repo], "Error: No new updates to retrieve"),
            (["-s", retrieved], "Error: No files to signature"),
        )
        for words, message in cases:
            with self.subTest(words[0]):
                run = self.view(*words)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(message + "\n", run.stdout)
                quiet = self.view("--quiet", *words)
                self.assertEqual((quiet.returncode, quiet.stdout), (0, ""))

    def test_an_index_that_cannot_be_saved_is_still_a_failure(self):
        # A retrieve-only run into a directory that cannot be made fails.
        blocker = os.path.join(self.scratch.root, "blocker")
        uf.write(blocker, "a file, not a directory\n")
        run = self.view("-r", os.path.join(blocker, "sub"), "file", self.scratch.repo)
        self.assertEqual(run.returncode, 1, run.stdout)


class Status(ViewerInstallation):
    def record(self, directory, text):
        path = os.path.join(self.scratch.path("backup"), directory)
        os.makedirs(path, exist_ok=True)
        uf.write(os.path.join(path, "%backup-record"), text)

    def test_at_rest(self):
        status, lines = self.status()
        self.assertEqual(status, 0)
        self.assertEqual(lines["Installation"], self.scratch.inst)
        self.assertEqual(lines["Installed revision"], "3.0")
        self.assertEqual(lines["Update running"], "no")
        self.assertEqual(lines["Interrupted step"], "none")
        self.assertTrue(lines["Rollback"].startswith("not possible"))
        # Nothing was written, not even the lock file.
        self.assertEqual(sorted(os.listdir(self.scratch.inst)),
                         ["add_db", "current.rev", "scanner-update", "scanner-update-view"])

    def test_without_a_usable_installed_revision(self):
        for text in (None, "", "3.0 3.1\n", "3.0"):
            with self.subTest(text=text):
                if os.path.exists(self.scratch.path("current.rev")):
                    os.unlink(self.scratch.path("current.rev"))
                if text is not None:
                    uf.write(self.scratch.path("current.rev"), text)
                status, lines = self.status()
                self.assertEqual(status, 1)
                self.assertTrue(lines["Installed revision"].startswith("unknown"))

    def test_with_a_step_that_was_cut_off(self):
        # What an updater killed in the middle of a step leaves behind.
        uf.write(self.scratch.path("progress.upd"), "3.0 3.1 update-3.1.zip 512\n")
        status, lines = self.status()
        self.assertEqual(status, 1)
        self.assertEqual(lines["Interrupted step"],
                         "3.0 -> 3.1 (update-3.1.zip); the next update installs it again")
        self.assertEqual(lines["Update running"], "no")
        uf.write(self.scratch.path("progress.upd"), "3.0 3.1 update-3.1.zip")  # cut short
        status, lines = self.status()
        self.assertEqual(status, 1)
        self.assertEqual(lines["Interrupted step"], "unknown (progress.upd unusable)")

    def test_while_an_update_runs(self):
        # The step's update program waits for the test: the updater holds the
        # lock and progress.upd names the step meanwhile.
        ready = os.path.join(self.scratch.root, "ready")
        release = os.path.join(self.scratch.root, "release")
        os.mkfifo(ready)
        os.mkfifo(release)
        program = "#!/bin/sh\necho started >%s\ncat %s >/dev/null\n" % (ready, release)
        self.scratch.add_step("3.0", "3.1", {"plugins/a.nasl": ("a\n", 0o644, None)},
                              program=program)
        update = subprocess.Popen([self.scratch.path("scanner-update-view"), "--quiet", "file",
                                   self.scratch.repo], stdout=subprocess.PIPE, text=True)
        reader = os.open(ready, os.O_RDONLY | os.O_NONBLOCK)
        try:
            started = b""
            for _ in range(120):  # at most two minutes, in half-second looks
                if select.select([reader], [], [], 0.5)[0]:
                    started += os.read(reader, 100)
                    if started.endswith(b"\n"):
                        break
                if update.poll() is not None:
                    break
            self.assertEqual(started, b"started\n", "the update program did not start")
            status, lines = self.status()
            self.assertEqual(status, 0)
            self.assertEqual(lines["Update running"], "yes")
            self.assertEqual(lines["Installed revision"], "3.0")
            self.assertTrue(lines["Step in progress"].startswith("3.0 -> 3.1 (update-3.1.zip"))
            self.assertNotIn("Interrupted step", lines)
        finally:
            os.close(reader)
            # Let the program end (opening the FIFO for writing meets its cat).
            opener = threading.Thread(target=lambda: open(release, "w").close(), daemon=True)
            opener.start()
            opener.join(60)
            output, _ = update.communicate(timeout=120)
        self.assertEqual((update.returncode, output), (0, ""))
        status, lines = self.status()
        self.assertEqual((status, lines["Installed revision"], lines["Update running"]),
                         (0, "3.1", "no"))

    def test_rollback_needs_a_complete_record_of_the_step_that_led_here(self):
        complete = ("scanner-update backup record 1\nfrom 2.9\nto 3.0\narchive update-3.0.zip\n"
                    "saved plugins/a.nasl\nadded plugins/b.nasl\nend\n")
        cases = (
            ("2.9", complete, "possible, to 2.9"),
            ("2.9", complete[:-len("end\n")], None),               # cut before its end
            ("2.9", complete[:-1], None),                         # "end" without its newline
            ("2.9", complete.replace(" 1\n", " 2\n", 1), None),   # an unknown format
            ("2.8", complete.replace("to 3.0", "to 2.9"), None),  # another step's record
        )
        for directory, text, expected in cases:
            with self.subTest(text=text):
                shutil.rmtree(self.scratch.path("backup"), ignore_errors=True)
                self.record(directory, text)
                status, lines = self.status()
                self.assertEqual(status, 0)
                if expected:
                    self.assertEqual(lines["Rollback"], expected)
                else:
                    self.assertTrue(lines["Rollback"].startswith("not possible"), lines)


class OwnOptions(ViewerInstallation):
    def test_help(self):
        run = self.view("--help")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertTrue(run.stdout.startswith("usage: scanner-update-view [-v] [--quiet] "))
        for option in ("--quiet", "--log FILE", "--status", "--version", "--help"):
            self.assertIn("\n  %s " % option, run.stdout)

    def test_version(self):
        version = project_version()
        run = self.view("--version")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout, "scanner-update-view %s\nscanner-update %s\n"
                         % (version, version))
        for tool in ("make-update", "add_db"):
            run = subprocess.run([uf.build_tool(tool), "--version"], capture_output=True,
                                 text=True)
            self.assertEqual((run.returncode, run.stdout), (0, "%s %s\n" % (tool, version)))
        # The version is read from the updater beside the viewer.
        shutil.copy2("/bin/true", self.scratch.path("scanner-update"))
        run = self.view("--version")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "scanner-update-view %s\n" % version)
        self.assertIn("cannot read the version of %s" % self.scratch.path("scanner-update"),
                      run.stderr)

    def test_the_updaters_log_options_get_a_hint(self):
        for words in (["-l", "u.log"], ["-t"], ["-vt"]):
            with self.subTest(words=words):
                run = self.view(*words, "file", self.scratch.repo)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", LOG_HINT))
                self.assertFalse(os.path.exists(self.scratch.path("u.log")))
                self.assertFalse(os.path.exists(self.scratch.path(".scanner-update.lock")))

    def test_a_command_line_it_refuses(self):
        for words, reason in ((["--status", "file", "repo"],
                               "--help, --version and --status take no scanner-update arguments"),
                              (["--frobnicate"], "unknown option --frobnicate")):
            run = self.view(*words)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout, "")
            self.assertTrue(run.stderr.startswith("scanner-update-view: %s\nusage: " % reason),
                            run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
