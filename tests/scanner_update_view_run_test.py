"""scanner-update-view running the real updater: an install over a local
repository and over vsftpd, each shown in a pseudo-terminal exactly as the
updater's console shows it plus a progress bar per archive; exit status 0
for a finished update, 1 for a failed one, the updater's 1 with its usage
text for a usage error."""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_helpers as vh  # noqa: E402

BAR = re.compile(r"^(?:(\S.*) )?\[[# ]*\] +(\d+)%")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
FTP_ADDRESS = "127.0.0.20"


def build_repository(directory, steps):
    """Writes update.rev and one archive per step: steps are (from, to,
    archive name, with the platform tag). Archives carry ~150 kB so that
    their transfer gives many progress reports."""
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(7)
    index = []
    for start, end, name, tagged in steps:
        path = os.path.join(directory, name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("bin/tool%0755%0%0", bytes(rng.getrandbits(8) for _ in range(150000)))
            archive.writestr("docs/readme-%s%%0644%%0%%0" % end, "Revision %s\n" % end)
            if tagged:
                archive.writestr("linux", "")
            archive.comment = ("Notes for %s.\nSecond line." % end).encode()
        index.append("%s %s %s %d\n" % (start, end, name, os.path.getsize(path)))
    with open(os.path.join(directory, "update.rev"), "w") as f:
        f.writelines(index)


def installation(root, name, revision="0001"):
    directory = vh.scratch_installation()
    target = os.path.join(root, name)
    shutil.move(directory, target)
    with open(os.path.join(target, "current.rev"), "w") as f:
        f.write(revision + "\n")
    return target


def console_run(directory, args):
    """The updater's own console run, for comparison."""
    return subprocess.run([os.path.join(directory, "scanner-update")] + args, capture_output=True,
                          text=True, timeout=vh.RUN_TIMEOUT)


def split_screen(output):
    """The terminal's lines without the bars, and the bars as (label,
    percentages drawn)."""
    lines, bars = [], []
    drawn = vh.progress_bars(output)
    for line in vh.screen_of(output):
        line = COLOUR.sub("", line)  # errors are highlighted; the text is the console's
        match = BAR.match(line)
        if match:
            bars.append((match.group(1), drawn[len(bars)]))
        else:
            lines.append(line)
    return lines, bars


class RunChecks(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="view-run-test-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def check_shown_as_console(self, repository_args, archives, status):
        """Runs the viewer in a terminal and the plain updater on a twin
        installation; the terminal shows the console's lines and one bar per
        archive, rising to 100%."""
        viewed = installation(self.root, "viewed")
        plain = installation(self.root, "plain")
        wait_status, output = vh.run_in_pty(viewed, repository_args)
        console = console_run(plain, repository_args)
        self.assertEqual(console.stderr, "")

        lines, bars = split_screen(output)
        self.assertEqual(lines, console.stdout.split("\n"), output.decode(errors="replace"))
        self.assertEqual([label for label, _ in bars],
                         ["%s (%d bytes)" % (name, size) for name, size in archives])
        for _, percentages in bars:
            self.assertEqual(percentages[-1], 100)
            self.assertEqual(percentages, sorted(percentages))
            self.assertGreater(len(percentages), 5)
        self.assertTrue(os.WIFEXITED(wait_status))
        self.assertEqual(os.WEXITSTATUS(wait_status), status, output.decode(errors="replace"))
        return viewed, console.stdout

    def archive_sizes(self, repository, names):
        return [(name, os.path.getsize(os.path.join(repository, name))) for name in names]


class LocalRepositoryRun(RunChecks):
    def run_two_steps(self, second_tagged, status):
        """Two steps, the second with or without the platform tag."""
        repository = os.path.join(self.root, "repo")
        build_repository(repository, [("0001", "0002", "update-0002.zip", True),
                                      ("0002", "0003", "update-0003.zip", second_tagged)])
        archives = self.archive_sizes(repository, ["update-0002.zip", "update-0003.zip"])
        return self.check_shown_as_console(["file", repository], archives, status)

    def test_finished_update(self):
        viewed, console = self.run_two_steps(True, 0)
        self.assertIn("COMMENT: Notes for 0003.\nSecond line.\n", console)
        self.assertTrue(console.endswith("Update finished.  Current version is 0003\n"), console)
        with open(os.path.join(viewed, "current.rev")) as f:
            self.assertEqual(f.read().split(), ["0003"])
        self.assertTrue(os.path.isfile(os.path.join(viewed, "docs", "readme-0003")))

    def test_failed_update(self):
        _, console = self.run_two_steps(False, 1)
        self.assertIn("Error: Update file is not for linux\n", console)
        self.assertTrue(console.endswith("Update failed.  Current version is 0002\n"), console)

    def test_usage_error(self):
        viewed = installation(self.root, "viewed")
        run = vh.run_piped(viewed, ["file"])
        console = console_run(viewed, ["file"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(console.returncode, 1)
        self.assertEqual(run.stderr, console.stderr)
        self.assertTrue(run.stderr.startswith("usage:\t" + os.path.join(viewed, "scanner-update")))
        self.assertEqual(run.stdout, "")


class FtpRepositoryRun(RunChecks):
    def setUp(self):
        super().setUp()
        try:
            import net_servers
        except ImportError:
            self.skipTest("the FTP source and its test servers (tests/net_servers.py) are not "
                          "on this branch")
        self.net_servers = net_servers

    def test_finished_update(self):
        ftp_root = os.path.join(self.root, "ftp")
        repository = os.path.join(ftp_root, "repo")
        build_repository(repository, [("0001", "0002", "update-0002.zip", True),
                                      ("0002", "0003", "update-0003.zip", True)])
        for dirpath, _, files in os.walk(ftp_root):
            os.chmod(dirpath, 0o755)
            for name in files:
                os.chmod(os.path.join(dirpath, name), 0o644)
        os.chmod(self.root, 0o755)

        class ViewVsftpd(self.net_servers.Vsftpd):
            address = FTP_ADDRESS

        with ViewVsftpd(self.root, ftp_root) as server:
            probe = installation(self.root, "probe")
            first = console_run(probe, ["ftp", FTP_ADDRESS, "repo"])
            if not server.commands() and "Could not reach update repository" in first.stdout:
                self.skipTest("the FTP source is not built: it never connected to the server "
                              "(%s)" % first.stdout.strip())
            names = ["update-0002.zip", "update-0003.zip"]
            _, console = self.check_shown_as_console(
                ["ftp", FTP_ADDRESS, "repo"], self.archive_sizes(repository, names), 0)
            self.assertTrue(console.endswith("Update finished.  Current version is 0003\n"),
                            console)


if __name__ == "__main__":
    unittest.main(verbosity=2)
