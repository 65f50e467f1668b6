"""scanner-update-view against a scripted fake updater: frames split over
many writes, malformed and cut streams, a foreign connection, exit status,
an updater that never connects, and Ctrl-C on a terminal."""
import os
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_helpers as vh  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_view_updater.py")

CONSOLE_LINES = [
    "Getting update index",
    "Installing 0002",
    "  FILE: The following files were updated by update-0002.zip",
    "  FILE: ",
    "  FILE: linux",
    "  FILE: ",
    "COMMENT: Fixes.",
    "More fixes.",
    "COMMENT: ",
]


class FakeUpdaterRuns(unittest.TestCase):
    def setUp(self):
        self.directory = vh.scratch_installation(FAKE)
        self.addCleanup(shutil.rmtree, self.directory, True)

    def ended_at(self):
        with open(os.path.join(self.directory, "ended")) as f:
            return float(f.read())

    def test_passes_its_port_and_the_updaters_arguments(self):
        run = vh.run_piped(self.directory, ["-v", "--", "file", "arguments", "-v", "repo"])
        self.assertEqual(run.returncode, 0, run.stderr)
        words = run.stdout.split()
        self.assertEqual(words[:2], ["arguments:", "-i"])
        self.assertTrue(words[2].isdigit())
        self.assertEqual(words[3:], ["file", "arguments", "-v", "repo"])

    def test_plain_output_and_exit_status(self):
        finished = CONSOLE_LINES + ["0002 installed", "Up to date",
                                    "Update finished.  Current version is 0002", ""]
        failed = CONSOLE_LINES + ["Error: Couldn't extract new files",
                                  "Update failed.  Current version is 0001", ""]
        progress = ["Progress: 25% of update-0002.zip (4000 bytes)",
                    "Progress: 50% of update-0002.zip (4000 bytes)",
                    "Progress: 75% of update-0002.zip (4000 bytes)",
                    "Progress: 100% of update-0002.zip (4000 bytes)"]
        for mode, status, lines in (("finished", 0, finished), ("failed", 1, failed)):
            with self.subTest(mode):
                run = vh.run_piped(self.directory, ["file", mode])
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stderr, "")
                expected = lines[:2] + progress + lines[2:]
                self.assertEqual(run.stdout.split("\n"), expected)
                # -v adds the verbose step before the progress lines.
                verbose = vh.run_piped(self.directory, ["-v", "file", mode])
                self.assertIn("Installing 0002\nGetting update file update-0002.zip (4000 bytes)\n"
                              "Progress: 25%", verbose.stdout)

    def test_the_updaters_own_status_wins(self):
        for status in ("3", "0"):
            run = vh.run_piped(self.directory, ["file", "status", status])
            self.assertEqual(run.returncode, int(status), run.stderr)
            self.assertEqual(run.stdout, "ending with %s\n" % status)

    def test_an_updater_that_never_connects(self):
        run = vh.run_piped(self.directory, ["file", "usage"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "usage:\tfake [flags] file path\n")  # unchanged
        self.assertEqual(run.stdout, "")
        run = vh.run_piped(self.directory, ["file", "silent"])
        self.assertEqual(run.returncode, 1)
        self.assertIn("ended without connecting", run.stderr)

    def test_a_stream_cut_inside_a_frame(self):
        log = os.path.join(self.directory, "view.log")
        run = vh.run_piped(self.directory, ["--log", log, "file", "cut"])
        viewer_end = time.time()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "before the cut\n")
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertIn("broken message stream from scanner-update: the link closed inside a "
                      "frame (11 of 20 bytes received)", run.stderr)
        # The viewer waited for the updater, which ended a second after the cut.
        self.assertLessEqual(self.ended_at(), viewer_end)
        with open(log) as f:
            logged = f.read().splitlines()
        self.assertEqual(len(logged), 3)
        self.assertTrue(logged[0].endswith(": before the cut"))
        self.assertIn(": Error: broken message stream", logged[1])
        # The viewer closes the log of a run that ended before its summary.
        self.assertTrue(logged[2].endswith(": scanner-update-view: Update failed.  Current "
                                           "version unknown"), logged[2])

    def test_an_overlong_frame_is_refused_and_the_rest_drained(self):
        run = vh.run_piped(self.directory, ["file", "overlong"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "before the fault\n")
        self.assertIn("has length 4294967280, more than 1048576", run.stderr)
        self.assertEqual(run.stderr.count("broken message stream"), 1)
        # The updater could send all its data, so it was never left blocked.
        self.assertLessEqual(self.ended_at(), time.time())

    def test_a_foreign_connection_is_refused(self):
        run = vh.run_piped(self.directory, ["file", "foreign"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("FOREIGN", run.stdout)
        self.assertTrue(run.stdout.startswith("intruder: closed\nGetting update index\n"))
        self.assertEqual(run.stderr, "scanner-update-view: refused a connection that did not "
                                     "come from scanner-update\n")

    def test_log_file(self):
        log = os.path.join(self.directory, "view.log")
        with open(log, "w") as f:
            f.write("earlier\n")
        run = vh.run_piped(self.directory, ["--log", log, "file", "failed"])
        self.assertEqual(run.returncode, 1)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "earlier")  # appended to
        self.assertEqual(oct(os.stat(log).st_mode & 0o777), oct(0o644))
        stamp = len("2026-12-03T09:05:07+0000: ")
        self.assertEqual(lines[1][stamp - 2:stamp], ": ")
        self.assertEqual(lines[1][stamp:], "Getting update index")
        # Verbose steps go in without -v; file lines and notes carry no stamp.
        self.assertTrue(lines[3].endswith(": Getting update file update-0002.zip (4000 bytes)"))
        self.assertIn("  FILE: linux", lines)
        self.assertIn("COMMENT: Fixes.", lines)
        self.assertTrue(any(line.endswith(": Error: Couldn't extract new files") for line in lines))
        self.assertFalse(any(line.endswith(": 25") for line in lines))

        bad = vh.run_piped(self.directory, ["--log", "/nonexistent/dir/v.log", "file", "finished"])
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(bad.stderr, "Unable to open logfile /nonexistent/dir/v.log\n")

    def test_terminal_bar_and_colour(self):
        for env, coloured in (({}, True), ({"NO_COLOR": "1"}, False)):
            with self.subTest(env=env):
                status, output = vh.run_in_pty(self.directory, ["file", "failed"], env)
                self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1)
                self.assertEqual(b"\x1b[1;31mError: Couldn't extract new files\x1b[0m" in output,
                                 coloured)
                lines = vh.screen_of(output)
                bar = lines[2]
                self.assertTrue(bar.startswith("update-0002.zip (4000 bytes) ["), bar)
                self.assertIn("] 100%", bar)
                self.assertEqual(vh.progress_bars(output), [[0, 25, 50, 75, 100]])
                expected_rest = CONSOLE_LINES[2:] + ["Error: Couldn't extract new files",
                                                     "Update failed.  Current version is 0001", ""]
                shown = [line.replace("\x1b[1;31m", "").replace("\x1b[0m", "")
                         for line in lines[3:]]
                self.assertEqual(shown, expected_rest)

    def test_ctrl_c_ends_both_and_leaves_the_terminal_clean(self):
        sent = []

        def interrupt_at_half(master, output):
            if not sent and b" 50%" in output:
                os.write(master, b"\x03")
                sent.append(True)

        status, output = vh.run_in_pty(self.directory, ["file", "hang"], on_output=interrupt_at_half)
        self.assertTrue(sent)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, status)
        self.assertFalse(os.path.exists(os.path.join(self.directory, "ended")))
        self.assertTrue(output.endswith(b"\n"), output[-40:])
        self.assertEqual(output.count(b"\x1b[1;31m"), output.count(b"\x1b[0m"))

    def test_interrupt_sent_to_the_viewer_alone_reaches_the_updater(self):
        status = vh.terminate_after_first_output(self.directory, ["file", "hang"])
        self.assertEqual(status, -signal.SIGTERM)
        self.assertFalse(os.path.exists(os.path.join(self.directory, "ended")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
