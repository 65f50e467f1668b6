"""scanner-update-view running the real updater: an install over a local
repository, over vsftpd and over https from nginx, each shown in a
pseudo-terminal exactly as the updater's console shows it plus a progress
bar per archive; exit status 0
for a finished update, 1 for a failed one, the updater's 1 with its usage
text for a usage error."""
import os
import random
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers  # noqa: E402
import update_fixtures as uf  # noqa: E402
import view_helpers as vh  # noqa: E402
import web_servers  # noqa: E402

BAR = re.compile(r"^(?:(\S.*) )?\[[# ]*\] +(\d+)%")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
FTP_ADDRESS = "127.0.0.20"


def build_repository(directory, steps, missing=()):
    """Writes update.rev and one archive per step (from, to, archive name),
    leaving out the archives named in `missing`. Each carries ~150 kB that
    do not compress, so that its transfer gives many progress reports."""
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(7)
    index = []
    for start, end, name in steps:
        path = os.path.join(directory, name)
        net_servers.make_archive(path, {"bin/tool": bytes(rng.getrandbits(8) for _ in range(150000)),
                                        "docs/readme-" + end: "Revision %s\n" % end},
                                 notes="Notes for %s.\nSecond line." % end)
        index.append("%s %s %s %d\n" % (start, end, name, os.path.getsize(path)))
        if name in missing:
            os.unlink(path)
    with open(os.path.join(directory, "update.rev"), "w") as f:
        f.writelines(index)


def installation(root, name, revision="0001"):
    """A scratch installation with the viewer beside the updater."""
    return uf.make_installation(os.path.join(root, name), revision, tools=(uf.UPDATER, uf.VIEWER))


def console_run(directory, args):
    """The updater's own console run, for comparison."""
    return uf.run_updater(directory, *args, timeout=vh.RUN_TIMEOUT, stdin=None)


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
        # Under an error the viewer shows its cause, which the plain console
        # shows only with -v.
        lines = [line for at, line in enumerate(lines)
                 if at == 0 or not lines[at - 1].startswith("Error: ")]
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


STEPS = [("0001", "0002", "update-0002.zip"), ("0002", "0003", "update-0003.zip")]


class LocalRepositoryRun(RunChecks):
    def test_finished_update(self):
        repository = os.path.join(self.root, "repo")
        build_repository(repository, STEPS)
        archives = self.archive_sizes(repository, ["update-0002.zip", "update-0003.zip"])
        viewed, console = self.check_shown_as_console(["file", repository], archives, 0)
        self.assertIn("COMMENT: Notes for 0003.\nSecond line.\n", console)
        self.assertTrue(console.endswith("Update finished.  Current version is 0003\n"), console)
        with open(os.path.join(viewed, "current.rev")) as f:
            self.assertEqual(f.read().split(), ["0003"])
        self.assertTrue(os.path.isfile(os.path.join(viewed, "docs", "readme-0003")))

    def test_failed_update(self):
        repository = os.path.join(self.root, "repo")
        build_repository(repository, STEPS, missing=("update-0003.zip",))
        archives = self.archive_sizes(repository, ["update-0002.zip"])
        _, console = self.check_shown_as_console(["file", repository], archives, 1)
        self.assertIn("Error: Couldn't get update file update-0003.zip: ", console)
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


def world_readable_repository(root, served):
    """The repository of STEPS in root/served/repo, readable by every user,
    as a server that reads as another user needs it: (served root, repository)."""
    os.chmod(root, 0o755)
    served_root = os.path.join(root, served)
    repository = os.path.join(served_root, "repo")
    build_repository(repository, STEPS)
    for directory, _, names in os.walk(served_root):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)
    return served_root, repository


class FtpRepositoryRun(RunChecks):
    def test_finished_update(self):
        # vsftpd serves world-readable files from a root it cannot write.
        ftp_root, repository = world_readable_repository(self.root, "ftp")

        class ViewVsftpd(net_servers.Vsftpd):
            address = FTP_ADDRESS

        with ViewVsftpd(self.root, ftp_root) as server:
            probe = console_run(installation(self.root, "probe"), ["ftp", FTP_ADDRESS, "repo"])
            if not server.commands() and "Could not reach update repository" in probe.stdout:
                self.skipTest("the FTP source is not built: it never connected to the server "
                              "(%s)" % probe.stdout.strip())
            archives = self.archive_sizes(repository, ["update-0002.zip", "update-0003.zip"])
            _, console = self.check_shown_as_console(["ftp", FTP_ADDRESS, "repo"], archives, 0)
            self.assertTrue(console.endswith("Update finished.  Current version is 0003\n"),
                            console)



class HttpsRepositoryRun(RunChecks):
    def test_finished_update(self):
        # nginx's workers read the files as another user.
        web_root, repository = world_readable_repository(self.root, "web")
        ca = web_servers.TestCa(self.root)
        htpasswd = os.path.join(self.root, "htpasswd")
        web_servers.make_htpasswd(htpasswd, "nobody", "unused")
        # Both runs (the viewer's updater and the plain one) trust the test CA.
        os.environ["CURL_CA_BUNDLE"] = ca.ca_file
        self.addCleanup(os.environ.pop, "CURL_CA_BUNDLE")
        host = "%s:%d" % (web_servers.WEB_ADDRESS, web_servers.HTTPS_PORT)
        with web_servers.Nginx(self.root, web_root, ca, htpasswd):
            archives = self.archive_sizes(repository, ["update-0002.zip", "update-0003.zip"])
            _, console = self.check_shown_as_console(["https", host, "repo"], archives, 0)
        self.assertTrue(console.endswith("Update finished.  Current version is 0003\n"), console)


if __name__ == "__main__":
    unittest.main(verbosity=2)
