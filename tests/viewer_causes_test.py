"""The viewer says why a run failed, whatever the mode: the cause line under
every error (in a plain run, under --quiet and with --pending), with its
relative paths made absolute; a hint where the cause tells what to do;
each line with its syslog priority when standard output is the journal;
--log lines stamped in ISO 8601 with the zone; its own usage for an unknown
repository kind."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import signing_fixtures as signing  # noqa: E402
import update_fixtures as uf  # noqa: E402
import web_servers as ws  # noqa: E402

REFUSING_ADDRESS = "127.0.21.1"  # nobody listens here
MODES = ((), ("--quiet",), ("--pending",))


def viewer_installation(root, revision="1.0"):
    return uf.make_installation(os.path.join(root, "inst"), revision,
                                tools=(uf.UPDATER, uf.VIEWER))


def view(installation, *words, env=None, merge_errors=False, **options):
    environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    environment.pop("JOURNAL_STREAM", None)
    environment.update(env or {})
    return uf.run_viewer(installation, *words, env=environment, cwd="/",
                         merge_errors=merge_errors, **options)


def line_after(output, line):
    """The line that follows `line` in `output`, None when it is the last."""
    lines = output.splitlines()
    at = lines.index(line)
    return lines[at + 1] if at + 1 < len(lines) else None


class CauseUnderEveryError(unittest.TestCase):
    """A table of failure kinds, each run plain, with --quiet and with
    --pending: the error, and on the next line its cause."""

    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("viewer_causes")
        cls.served = os.path.join(cls.shared, "served")
        ns.make_repository(cls.served, "pub")
        os.makedirs(os.path.join(cls.served, "empty"), mode=0o755)
        cls.ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, "user", "password")
        cls.servers = []
        try:
            cls.servers.append(ns.Vsftpd(cls.shared, cls.served).__enter__())
            cls.servers.append(ws.Nginx(cls.shared, cls.served, cls.ca, htpasswd,
                                        untrusted=False).__enter__())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        shutil.rmtree(cls.shared)

    def setUp(self):
        self.work = ns.scratch_dir("viewer_causes_run")
        self.addCleanup(shutil.rmtree, self.work)
        self.inst = viewer_installation(self.work)

    def signed_and_tampered(self):
        """A signed installation whose repository's index was changed after
        signing; the repository words and the trusted key's id."""
        repository = os.path.join(self.work, "signed")
        shutil.copytree(os.path.join(self.served, "pub"), repository)
        with open(os.path.join(repository, "update.rev"), "a") as index:
            index.write("#expires 2099-01-01T00:00:00Z\n")
        public, secret = signing.make_key(self.work, "publisher")
        uf.trust(self.inst, public)
        signing.sign(repository, secret)
        signing.edit_index(repository, lambda lines: [line.replace("1.1 1.2", "1.1 6.6")
                                                      for line in lines])
        with open(public) as f:
            key_id = f.readline().split()[-1]  # "untrusted comment: minisign public key ID"
        return ["file", repository], key_id

    def unreadable_index(self):
        repository = os.path.join(self.work, "unreadable")
        os.makedirs(os.path.join(repository, "update.rev"))  # reading it fails
        return ["file", "../unreadable"]

    def cases(self):
        """(name, repository words, error, cause pattern)."""
        inst = re.escape(self.inst)
        yield ("missing directory", ["file", "nowhere"],
               "Error: Could not retrieve the update database: can't open file",
               inst + "/nowhere/update.rev: No such file or directory")
        yield ("unreadable file", self.unreadable_index(),
               "Error: Could not retrieve the update database: error transfering file",
               "copying %s/../unreadable/update.rev to (%s/update.rev|/tmp/\\S+): Is a directory"
               % (inst, inst))
        yield ("refused connection", ["ftp", REFUSING_ADDRESS + ":2121", "pub"],
               "Error: Could not retrieve the update database: connection failed",
               "connecting to %s port 2121: Connection refused" % re.escape(REFUSING_ADDRESS))
        yield ("FTP 550 (vsftpd)", ["ftp", ns.VSFTPD_ADDRESS, "empty"],
               "Error: Could not retrieve the update database: error retrieving file",
               'FTP server replied "550 .*"')
        yield ("http 404 (nginx)", ["http", "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT), "empty"],
               "Error: Could not retrieve the update database: file not found",
               re.escape("http://%s:%d/empty/update.rev" % (ws.WEB_ADDRESS, ws.HTTP_PORT))
               + ": .*404")
        words, key_id = self.signed_and_tampered()
        yield ("bad signature", words,
               "Error: Index signature update.rev.minisig is not valid for update.rev",
               "%s/trusted-keys: the trusted key is %s" % (inst, key_id))

    def test_the_cause_follows_the_error_in_every_mode(self):
        for name, words, error, cause in self.cases():
            for mode in MODES:
                with self.subTest(name, mode=mode):
                    run = view(self.inst, *mode, *words)
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(error, run.stdout.splitlines())
                    shown = line_after(run.stdout, error)
                    self.assertIsNotNone(shown, run.stdout)
                    self.assertRegex(shown, "^%s$" % cause)
                    # Once only, also with -v.
                    verbose = view(self.inst, "-v", *mode, *words)
                    shown = [line for line in verbose.stdout.splitlines()
                             if re.match("^%s$" % cause, line)]
                    self.assertEqual(len(shown), 1, verbose.stdout)
                    self.assertEqual(line_after(verbose.stdout, error), shown[0])

    def test_the_updater_gives_the_web_cause_after_its_error(self):
        # It came before the error for http and https, after it for the
        # other kinds; now after it for all.
        status, output = ns.run_updater(self.inst, "-v", "http",
                                        "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT), "empty")
        error = "Error: Could not retrieve the update database: file not found"
        self.assertRegex(line_after(output, error),
                         "^http://%s:%d/empty/update.rev: .*404$"
                         % (re.escape(ws.WEB_ADDRESS), ws.HTTP_PORT))
        # Without -v the updater's output is as it was.
        status, output = ns.run_updater(self.inst, "http",
                                        "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT), "empty")
        self.assertEqual(output, "Getting update index\n%s\n" % error)


class JournalPriorities(unittest.TestCase):
    def setUp(self):
        self.work = ns.scratch_dir("viewer_journal")
        self.addCleanup(shutil.rmtree, self.work)
        self.scratch = uf.scratch_for(self, "1.0", uf.WITH_VIEWER)
        self.scratch.add_step("1.0", "1.1", files={"data/x": ("x\n", 0o644, (0, 0))})
        # A size the archive does not have: a warning, and the step still goes in.
        signing.edit_index(self.scratch.repo, lambda lines: [
            " ".join(line.split()[:3] + ["7"]) for line in lines])

    def run_into_pipe(self, words, journal):
        """Runs the viewer with standard output and error on one pipe;
        JOURNAL_STREAM names that pipe when `journal` is "pipe", another
        file when "other", is unset when None. (status, output)."""
        reading, writing = os.pipe()
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        if journal:
            named = os.fstat(writing) if journal == "pipe" else os.stat("/dev/null")
            env["JOURNAL_STREAM"] = "%d:%d" % (named.st_dev, named.st_ino)
        try:
            process = subprocess.Popen([self.scratch.path(uf.VIEWER), *words], stdout=writing,
                                       stderr=writing, stdin=subprocess.DEVNULL, env=env)
        finally:
            os.close(writing)
        with os.fdopen(reading, errors="replace") as pipe:
            output = pipe.read()
        return process.wait(timeout=uf.RUN_TIMEOUT), output

    def test_each_line_carries_its_priority_on_the_journal_only(self):
        finished = ["file", self.scratch.repo]
        os.remove(self.scratch.path("current.rev"))
        status, output = self.run_into_pipe(finished, "pipe")
        self.assertEqual(status, 1)
        current = self.scratch.path("current.rev")
        self.assertEqual(output.splitlines(), [
            "<3>Error: Could not discover current revision",
            "<3>%s: No such file or directory" % current,
            "<6>scanner-update-view: hint: give the installed revision with: "
            "echo REVISION > %s" % current])
        uf.write(current, "1.0\n")
        status, output = self.run_into_pipe(finished, "pipe")
        self.assertEqual(status, 0, output)
        self.assertEqual(output.splitlines(), [
            "<6>Getting update index", "<6>Installing 1.1",
            "<6>Progress: 100% of update-1.1.zip (7 bytes)",
            "<4>Warning: got %d bytes, expected 7"
            % os.path.getsize(os.path.join(self.scratch.repo, "update-1.1.zip")),
            "<6>  FILE: The following files were updated by update-1.1.zip",
            "<6>  FILE: ", "<6>  FILE: linux", "<6>  FILE: data/x", "<6>  FILE: ",
            "<6>1.1 installed", "<6>Up to date", "<6>Update finished.  Current version is 1.1"])
        # Not on another stream, nor without the variable.
        for journal in ("other", None):
            with self.subTest(journal=journal):
                uf.write(current, "1.0\n")
                status, output = self.run_into_pipe(["--pending"] + finished, journal)
                self.assertEqual(status, 100)
                self.assertTrue(output.startswith("Installed revision: 1.0\nPending: "), output)
                self.assertNotIn("<", output)

    def test_a_quiet_run_keeps_its_warnings_on_the_journal(self):
        # The first mirror is gone, the second serves: the run succeeds, and
        # the failed mirror reaches the journal as a warning, also under
        # --quiet, which silences only the running commentary.
        gone = os.path.join(self.work, "gone")
        mirrors = os.path.join(self.work, "mirrors.list")
        uf.write(mirrors, "retry-delay 0.001\nfile %s\nfile %s\n" % (gone, self.scratch.repo),
                 0o600)
        status, output = self.run_into_pipe(["--quiet", "mirrors", mirrors], "pipe")
        self.assertEqual(status, 0, output)
        size = os.path.getsize(os.path.join(self.scratch.repo, "update-1.1.zip"))
        self.assertEqual(output.splitlines(), [
            "<4>Warning: Mirror file %s failed: Could not retrieve the update database: "
            "can't open file" % gone,
            "<4>Warning: got %d bytes, expected 7" % size])

    def test_the_look_ahead_and_usage_errors_carry_priorities_too(self):
        status, output = self.run_into_pipe(["--pending", "file", "nowhere"], "pipe")
        self.assertEqual(status, 1)
        self.assertEqual(output.splitlines()[:2], [
            "<3>Error: Could not retrieve the update database: can't open file",
            "<3>%s/nowhere/update.rev: No such file or directory" % self.scratch.inst])
        status, output = self.run_into_pipe(["fiel", "repo"], "pipe")
        self.assertEqual(status, 1)
        lines = output.splitlines()
        self.assertEqual(lines[0], "<3>scanner-update-view: unknown repository kind 'fiel'")
        self.assertTrue(all(re.match("<[36]>", line) for line in lines), lines)
        # The rollback's refusal too.
        status, output = self.run_into_pipe(["--rollback", "--dry-run"], "pipe")
        self.assertEqual(status, 1, output)
        self.assertTrue(output.startswith("<3>Error: "), output)
        self.assertTrue(all(re.match("<[36]>", line) for line in output.splitlines()), output)
        # A revision the repository does not know is a warning, after a run
        # and in the look ahead alike.
        uf.write(self.scratch.path("current.rev"), "0.9\n")
        for words in (["--pending", "file", self.scratch.repo], ["file", self.scratch.repo]):
            with self.subTest(words=words[0]):
                status, output = self.run_into_pipe(words, "pipe")
                self.assertEqual(status, 1, output)
                self.assertIn("<4>scanner-update-view: warning: the installed revision 0.9 is "
                              "neither the start nor the end of any step",
                              output.splitlines()[-1])


class IsoLogStamps(unittest.TestCase):
    def test_log_lines_carry_the_date_time_and_zone(self):
        s = uf.scratch_for(self, "1.0", uf.WITH_VIEWER)
        s.add_step("1.0", "1.1", files={"data/x": ("x\n", 0o644, (0, 0))})
        for zone, offset in (("UTC0", "+0000"), ("XYZ-5:30", "+0530")):
            with self.subTest(zone=zone):
                log = os.path.join(s.root, "view-%s.log" % offset)
                before = time.time()
                run = view(s.inst, "--log", log, "file", "nowhere", env={"TZ": zone})
                after = time.time()
                self.assertEqual(run.returncode, 1)
                with open(log) as f:
                    lines = f.read().splitlines()
                self.assertEqual([line[26:] for line in lines], [
                    "Getting update index",
                    "Error: Could not retrieve the update database: can't open file",
                    "%s/nowhere/update.rev: No such file or directory" % s.inst,
                    # The run ended before the updater's summary: the
                    # viewer's closing line tells that it failed.
                    "scanner-update-view: Update failed.  Current version is 1.0"])
                for line in lines:
                    self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d%s: "
                                     % re.escape(offset))
                    stamp = datetime.datetime.strptime(line[:24], "%Y-%m-%dT%H:%M:%S%z")
                    self.assertTrue(int(before) <= stamp.timestamp() <= after, line)
        # The updater's own log keeps its format.
        log = os.path.join(s.root, "updater.log")
        uf.run_updater(s.inst, "-l", log, "file", "nowhere")
        with open(log) as f:
            self.assertRegex(f.readline(), r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d: Getting")


class UnknownKind(unittest.TestCase):
    def test_the_viewer_answers_with_its_own_usage(self):
        work = ns.scratch_dir("viewer_kind")
        self.addCleanup(shutil.rmtree, work)
        inst = viewer_installation(work)
        # Before: the updater's usage, which lists -i, -l and -t (refused by
        # the viewer) and no web kinds.
        updater = uf.run_updater(inst, "fiel", "repo")
        self.assertEqual(updater.returncode, 1)
        self.assertIn("-i port", updater.stderr)
        self.assertNotIn("https", updater.stderr)
        for words in (["fiel", "repo"], ["--pending", "fiel", "repo"], ["-v", "fiel", "repo"],
                      ["--quiet", "--", "-r", "got", "fiel", "repo"]):
            with self.subTest(words=words):
                run = view(inst, *words)
                self.assertEqual((run.returncode, run.stdout), (1, ""))
                lines = run.stderr.splitlines()
                self.assertEqual(lines[0], "scanner-update-view: unknown repository kind 'fiel'")
                self.assertTrue(lines[1].startswith("usage: scanner-update-view [-v] [--quiet] "))
                for kind in ("ftp host path [user password]", "http host path",
                             "https host path [user password]", "file path",
                             "ftp-socks proxyhost proxyport host path [user password]",
                             "ftp-wwwproxy proxyhost host path [user password]"):
                    self.assertIn("    " + kind, lines)
                self.assertNotIn("-i port", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(inst, ".scanner-update.lock")))


class Hints(unittest.TestCase):
    def setUp(self):
        self.work = ns.scratch_dir("viewer_hints")
        self.addCleanup(shutil.rmtree, self.work)
        self.inst = viewer_installation(self.work)
        ns.make_repository(os.path.join(self.work, "served"), "repo")

    def test_no_current_revision(self):
        os.remove(os.path.join(self.inst, "current.rev"))
        hint = ("scanner-update-view: hint: give the installed revision with: "
                "echo REVISION > %s/current.rev" % self.inst)
        for mode in MODES:
            with self.subTest(mode=mode):
                run = view(self.inst, *mode, "file", "../served/repo", merge_errors=True)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout.splitlines(), [
                    "Error: Could not discover current revision",
                    "%s/current.rev: No such file or directory" % self.inst, hint])
        # Following it mends the installation.
        subprocess.run(["sh", "-c", hint.split(": ", 3)[3].replace("REVISION", "1.0")],
                       check=True)
        self.assertEqual(view(self.inst, "--pending", "file", "../served/repo").returncode, 100)
        # A revision file that holds none gets the same hint.
        uf.write(os.path.join(self.inst, "current.rev"), "\n")
        run = view(self.inst, "file", "../served/repo", merge_errors=True)
        self.assertEqual(run.stdout.splitlines()[-1], hint)

    def test_port_out_of_range(self):
        for words, port in ((["ftp", "127.0.0.1:99999", "pub"], "99999 in 127.0.0.1:99999"),
                            (["http", "127.0.0.1:0", "pub"], "0 in 127.0.0.1:0"),
                            (["ftp-socks", "127.0.0.1", "70000", "127.0.0.1", "pub"], "70000")):
            for mode in ((), ("--pending",)):
                with self.subTest(words=words, mode=mode):
                    run = view(self.inst, *mode, *words, merge_errors=True)
                    self.assertEqual(run.returncode, 1)
                    lines = run.stdout.splitlines()
                    errors = [line for line in lines if line.startswith("Error: Could not ")]
                    self.assertEqual(len(errors), 1, lines)
                    self.assertEqual(lines[-1], "scanner-update-view: hint: port %s is out of "
                                     "range: a port is a number from 1 to 65535" % port)
        # The updater's own message stays as it was.
        status, output = ns.run_updater(self.inst, "ftp", "127.0.0.1:99999", "pub")
        self.assertEqual(output, "Error: Could not reach update repository: "
                                 "couldn't lookup host name\n")
        # A port in range gets no hint.
        run = view(self.inst, "ftp", REFUSING_ADDRESS + ":2121", "pub", merge_errors=True)
        self.assertNotIn("hint", run.stdout)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_lock_permission_denied(self):
        os.chmod(self.work, 0o755)
        os.chmod(self.inst, 0o755)
        run = view(self.inst, "file", "../served/repo", merge_errors=True, user="nobody",
                   group="nogroup" if _has_group("nogroup") else None)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertEqual(run.stdout.splitlines(), [
            "Error: Could not open lock file .scanner-update.lock: Permission denied",
            "scanner-update-view: hint: run it as root or as the installation's owner, root "
            "(the owner of %s)" % self.inst])
        self.assertFalse(os.path.exists(os.path.join(self.inst, ".scanner-update.lock")))


def _has_group(name):
    import grp
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
