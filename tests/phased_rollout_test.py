"""Phased rollouts end to end: a fleet of 40 installations, each with its
own host-id file, updating from one nginx while the publisher raises the
share of a step with make-update --phase (25 %, 50 %, 0 %, 100 %); the
look ahead and the run agreeing on which steps are phased for a host; the
"#phase" line covered by the index's signature; an index without one
leaving the run as it was."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
import web_servers as ws  # noqa: E402
from phased_fleet import binomial_interval, position, takes  # noqa: E402
from signing_fixtures import edit_index, make_key, sign  # noqa: E402

HOSTS = 40
HTTP_HOST = "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT)


def make_update(*words):
    return subprocess.run([uf.build_tool("make-update"), *words], capture_output=True,
                          text=True, timeout=60)


def add_step(repository, work, start, end, text):
    staging = os.path.join(work, "staging-" + end)
    uf.write(os.path.join(staging, "release"), text)
    made = make_update(staging, repository, start, end)
    assert made.returncode == 0, made.stderr


def digest_of(repository, end):
    for line in uf.read(os.path.join(repository, "update.rev")).splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[1] == end:
            return fields[4]
    raise AssertionError("no step to " + end)


def light_installation(directory, revision, host_id, tools=(uf.UPDATER,)):
    """An installation whose programs are hard links to the built ones
    (copies where the file system refuses), with its own host-id."""
    os.makedirs(directory)
    for tool in tools:
        try:
            os.link(uf.build_tool(tool), os.path.join(directory, tool))
        except OSError:
            shutil.copy2(uf.build_tool(tool), os.path.join(directory, tool))
    uf.write(os.path.join(directory, "current.rev"), revision + "\n")
    if host_id is not None:
        uf.write(os.path.join(directory, "host-id"), host_id + "\n")
    return directory


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("phased_fleet")
        cls.root = os.path.join(cls.shared, "www")
        cls.repo = os.path.join(cls.root, "pub")
        os.makedirs(cls.repo)
        add_step(cls.repo, cls.shared, "1.0", "1.1", "one point one\n")
        for top, dirs, names in os.walk(cls.shared):
            os.chmod(top, 0o755)
        ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, "user", "password")
        cls.nginx = ws.Nginx(cls.shared, cls.root, ca, htpasswd, untrusted=False).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.shared)

    def set_share(self, percent):
        made = make_update("--phase", "1.1", str(percent), self.repo)
        self.assertEqual(made.returncode, 0, made.stderr)
        for name in os.listdir(self.repo):
            os.chmod(os.path.join(self.repo, name), 0o644)

    def update_fleet(self, hosts):
        """Runs every host's updater once; the hosts at 1.1 afterwards."""
        taken = set()
        for host, installation in hosts.items():
            status, output = ns.run_updater(installation, "http", HTTP_HOST, "pub")
            self.assertEqual(status, 0, output)
            revision = uf.read(os.path.join(installation, "current.rev")).strip()
            if revision == "1.1":
                taken.add(host)
            else:
                self.assertEqual(revision, "1.0")
                self.assertIn("Step 1.0 -> 1.1 is being phased: ", output)
                self.assertIn("Up to date\n", output)
                self.assertTrue(output.endswith("Update finished.  Current version is 1.0\n"),
                                output)
        return taken

    def test_a_fleet_follows_the_share_up_and_a_halt(self):
        work = ns.scratch_dir("phased_fleet_hosts")
        self.addCleanup(shutil.rmtree, work)
        hosts = {"fleet-host-%02d" % n: light_installation(
            os.path.join(work, "host%02d" % n), "1.0", "fleet-host-%02d" % n)
            for n in range(HOSTS)}
        key = digest_of(self.repo, "1.1")

        def expected(percent):
            return {host for host in hosts if takes(host, "1.1", key, percent)}

        self.set_share(25)
        at_25 = self.update_fleet(hosts)
        low, high = binomial_interval(HOSTS, 25)
        self.assertTrue(low <= len(at_25) <= high, (len(at_25), low, high))
        self.assertEqual(at_25, expected(25))
        # A host that took it runs again without change.
        self.assertEqual(self.update_fleet({h: hosts[h] for h in at_25}), at_25)

        self.set_share(50)
        at_50 = at_25 | self.update_fleet({h: i for h, i in hosts.items() if h not in at_25})
        low, high = binomial_interval(HOSTS, 50)
        self.assertTrue(low <= len(at_50) <= high, (len(at_50), low, high))
        self.assertTrue(at_25 < at_50, (sorted(at_25), sorted(at_50)))
        self.assertEqual(at_50, expected(50))

        self.set_share(0)
        rest = {h: i for h, i in hosts.items() if h not in at_50}
        self.assertEqual(self.update_fleet(rest), set())

        self.set_share(100)
        self.assertEqual(self.update_fleet(rest), set(rest))


class AgreementTest(unittest.TestCase):
    """--pending and the run agree for one host in every case of the table;
    the run's status, --status and the metrics show the phased step."""

    # The archive's digest changes with the staged files' times, and with it
    # every host's position: the host is the first of a few names whose
    # position leaves room for a share on either side of it.
    HOST_NAMES = ["agreement-host-%d" % n for n in range(64)]

    def setUp(self):
        self.work = ns.scratch_dir("phased_agreement")
        self.addCleanup(shutil.rmtree, self.work)
        self.repo = os.path.join(self.work, "repo")
        add_step(self.repo, self.work, "1.0", "1.1", "first\n")
        add_step(self.repo, self.work, "1.1", "1.2", "second\n")
        digest = digest_of(self.repo, "1.2")
        self.HOST = next((name for name in self.HOST_NAMES
                          if 2 <= position(name, "1.2", digest) // 100 + 1 <= 99), None)
        self.assertIsNotNone(self.HOST, "no host name with a position inside 1..98%")
        self.joins_at = position(self.HOST, "1.2", digest) // 100 + 1

    def set_share(self, percent):
        """The index with no phase line (percent None) or one for 1.2."""
        edit_index(self.repo, lambda lines: [l for l in lines if not l.startswith("#phase")])
        if percent is not None:
            made = make_update("--phase", "1.2", str(percent), self.repo)
            self.assertEqual(made.returncode, 0, made.stderr)

    def test_pending_and_the_run_agree_on_every_case(self):
        # (share of 1.2 or None for no line, viewer options, taken by this host)
        below, at = self.joins_at - 1, self.joins_at
        cases = [
            (None, (), True), (0, (), False), (1, (), False), (99, (), True), (100, (), True),
            (below, (), False), (at, (), True),
            (0, ("--include-phased",), False), (1, ("--include-phased",), True),
            (99, ("--exclude-phased",), False), (100, ("--exclude-phased",), True),
            (None, ("--exclude-phased",), True),
        ]
        for number, (share, options, taken) in enumerate(cases):
            with self.subTest(share=share, options=options):
                self.set_share(share)
                inst = light_installation(os.path.join(self.work, "inst%d" % number), "1.0",
                                          self.HOST, tools=uf.WITH_VIEWER)
                pending = uf.run_viewer(inst, "--pending", *options, "file", self.repo)
                self.assertEqual(pending.returncode, 100, pending.stdout + pending.stderr)
                listed_phased = "Phased: 1.1 -> 1.2  " in pending.stdout
                self.assertIn("Pending: 1.0 -> 1.1  ", pending.stdout)
                self.assertEqual("Pending: 1.1 -> 1.2  " in pending.stdout, not listed_phased)
                run = uf.run_viewer(inst, "-v", *options, "file", self.repo, merge_errors=True)
                self.assertEqual(run.returncode, 0, run.stdout)
                revision = uf.read(os.path.join(inst, "current.rev")).strip()
                run_phased = "Step 1.1 -> 1.2 is being phased: " in run.stdout
                self.assertEqual(revision, "1.2" if taken else "1.1", run.stdout)
                self.assertEqual(run_phased, not taken, run.stdout)
                self.assertEqual(listed_phased, run_phased, pending.stdout + run.stdout)
                if run_phased and options != ("--exclude-phased",):
                    self.assertIn("is being phased: %d%% of hosts; this host joins at %d%%\n"
                                  % (share, self.joins_at), run.stdout)
                status = uf.run_viewer(inst, "--status")
                self.assertEqual("Phased: 1.1 -> 1.2 " in status.stdout, run_phased,
                                 status.stdout)

    def test_status_json_and_metrics_show_the_share_and_the_position(self):
        self.set_share(1 if self.joins_at > 1 else 0)
        inst = light_installation(os.path.join(self.work, "inst"), "1.0", self.HOST,
                                  tools=uf.WITH_VIEWER)
        metrics = os.path.join(self.work, "scanner-update.prom")
        run = uf.run_viewer(inst, "--metrics", metrics, "file", self.repo, merge_errors=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        key = digest_of(self.repo, "1.2")
        where = position(self.HOST, "1.2", key)
        where_text = "%d.%02d" % (where // 100, where % 100)
        status = uf.run_viewer(inst, "--status")
        self.assertIn("Phased: 1.1 -> 1.2 is released to 1%% of hosts; this host joins at %d%% "
                      "(position %s%%)\n" % (self.joins_at, where_text), status.stdout)
        self.assertIn("Pending: 0 steps", status.stdout)
        json_text = uf.run_viewer(inst, "--status", "--json").stdout
        self.assertIn('"phased":true,"phased_from":"1.1","phased_to":"1.2","phased_percent":1,'
                      '"phased_position":%s,"phased_joins_at":%d' % (where_text, self.joins_at),
                      json_text)
        text = uf.read(metrics)
        labels = '{from="1.1",to="1.2"}'
        self.assertIn("scanner_update_phased_step_percent%s 1\n" % labels, text)
        self.assertIn("scanner_update_phased_step_position_percent%s %s\n" % (labels, where_text),
                      text)
        self.assertIn("scanner_update_phased_step_join_percent%s %d\n" % (labels, self.joins_at),
                      text)
        if shutil.which("promtool"):
            checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Released to every host: the next run takes it and the record forgets the phase.
        self.set_share(100)
        run = uf.run_viewer(inst, "--metrics", metrics, "file", self.repo, merge_errors=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(uf.read(os.path.join(inst, "current.rev")), "1.2\n")
        self.assertIn('"phased":false,"phased_from":null',
                      uf.run_viewer(inst, "--status", "--json").stdout)
        self.assertNotIn("scanner_update_phased", uf.read(metrics))


class PublisherTest(unittest.TestCase):
    def setUp(self):
        self.work = ns.scratch_dir("phased_publisher")
        self.addCleanup(shutil.rmtree, self.work)
        self.repo = os.path.join(self.work, "repo")
        add_step(self.repo, self.work, "1.0", "1.1", "first\n")
        add_step(self.repo, self.work, "1.1", "1.2", "second\n")

    def index(self):
        return uf.read(os.path.join(self.repo, "update.rev"))

    def test_phase_line_written_replaced_and_shown_by_the_check(self):
        self.assertEqual(make_update("--phase", "1.2", "5", self.repo).returncode, 0)
        self.assertEqual(make_update("--phase", "1.2", "25", self.repo).returncode, 0)
        lines = self.index().splitlines()
        self.assertEqual([l for l in lines if l.startswith("#phase")], ["#phase 1.2 25"])
        checked = make_update("-c", self.repo)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("1.0 -> 1.1: every host\n1.1 -> 1.2: phased, 25% of hosts\n",
                      checked.stdout)
        sign(self.repo, make_key(self.work, "publisher")[1])
        halted = make_update("--phase", "1.2", "0", self.repo)
        self.assertEqual(halted.returncode, 0, halted.stderr)
        self.assertIn("sign it again", halted.stdout)
        self.assertIn("1.1 -> 1.2: halted (0% of hosts)\n", make_update("-c", self.repo).stdout)
        before = self.index()
        for words in (("1.2", "101"), ("1.2", "-1"), ("1.2", "5.5"), ("1.2",), ("1 2", "5")):
            with self.subTest(words=words):
                refused = make_update("--phase", *words, self.repo)
                self.assertNotEqual(refused.returncode, 0)
                self.assertEqual(self.index(), before)

    def test_a_step_phased_before_it_is_added_is_never_released_to_everyone(self):
        early = make_update("--phase", "1.3", "5", self.repo)
        self.assertEqual(early.returncode, 0, early.stderr)
        self.assertIn("no step ends at 1.3 yet", early.stdout)
        self.assertIn("no step ends at 1.3", make_update("-c", self.repo).stderr)
        add_step(self.repo, self.work, "1.2", "1.3", "third\n")
        checked = make_update("-c", self.repo)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("1.2 -> 1.3: phased, 5% of hosts\n", checked.stdout)

    def test_the_check_names_a_malformed_or_stray_phase_line(self):
        edit_index(self.repo, lambda lines: lines + ["#phase 1.2 fifty", "#phase 9.9 5"])
        checked = make_update("-c", self.repo)
        self.assertEqual(checked.returncode, 1)
        self.assertIn("a phase line is", checked.stderr)
        self.assertIn("no step ends at 9.9", checked.stderr)
        self.assertIn("1.1 -> 1.2: halted (0% of hosts)\n", checked.stdout)

    def test_the_signature_covers_the_phase_line(self):
        public, secret = make_key(self.work, "publisher")
        self.assertEqual(make_update("-e", "30", self.repo).returncode, 0)
        self.assertEqual(make_update("--phase", "1.2", "100", self.repo).returncode, 0)
        sign(self.repo, secret)
        self.assertEqual(make_update("-c", self.repo, public).returncode, 0)
        inst = uf.make_installation(os.path.join(self.work, "inst"), "1.0", trusted_keys=[public])
        uf.write(os.path.join(inst, "host-id"), "signed-host\n")
        status, output = ns.run_updater(inst, "file", self.repo)
        self.assertIn("Update finished.  Current version is 1.2\n", output)
        # The share changed after signing: the signature no longer matches.
        edit_index(self.repo, lambda lines: [l.replace("#phase 1.2 100", "#phase 1.2 99")
                                             for l in lines])
        checked = make_update("-c", self.repo, public)
        self.assertEqual(checked.returncode, 1, checked.stdout)
        uf.write(os.path.join(inst, "current.rev"), "1.1\n")
        status, output = ns.run_updater(inst, "file", self.repo)
        self.assertIn("Update failed.  Current version is 1.1\n", output)
        self.assertNotIn("is being phased", output)
        self.assertEqual(uf.read(os.path.join(inst, "current.rev")), "1.1\n")


class UnphasedTest(unittest.TestCase):
    def test_an_index_without_phase_lines_runs_as_before_without_reading_an_identity(self):
        work = ns.scratch_dir("phased_none")
        self.addCleanup(shutil.rmtree, work)
        repo = os.path.join(work, "repo")
        add_step(repo, work, "1.0", "1.1", "first\n")
        inst = uf.make_installation(os.path.join(work, "inst"), "1.0")
        log = os.path.join(work, "trace")
        result = uf.run_updater(inst, "file", repo, merge_errors=True,
                                prefix=uf.strace_words("openat", log=log, paths=True)
                                if uf.STRACE else ())
        self.assertEqual(result.stdout,
                         "Getting update index\nInstalling 1.1\n"
                         "  FILE: The following files were updated by update-1.1.zip\n"
                         "  FILE: \n  FILE: linux\n  FILE: release\n  FILE: \n"
                         "1.1 installed\nUp to date\nUpdate finished.  Current version is 1.1\n")
        if uf.STRACE:
            trace = uf.read(log)
            self.assertNotIn("machine-id", trace)
            self.assertNotIn("host-id", trace)


if __name__ == "__main__":
    unittest.main()
