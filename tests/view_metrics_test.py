"""scanner-update-view --metrics and --json: after a finished run, a failed
run, a run that stands on an unknown revision and a look ahead, the metrics
file parses as Prometheus text exposition (promtool check metrics when the
prometheus package is installed, and always a strict parser of the format
here), it is replaced by a rename and never written in place, and its values
are those of --status --json. A "-FILE" is skipped only when its directory
does not exist. A signed installation shows its trusted key ids and its
index's expiry."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import signing_fixtures as signing  # noqa: E402
from update_fixtures import (STRACE, VIEWER, WITH_VIEWER, build_tool, read,  # noqa: E402
                             run_program, run_viewer, scratch_for, strace_words, trust)

PROMTOOL = shutil.which("promtool")
NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(r"(%s)(?:\{((?:[a-zA-Z_][a-zA-Z0-9_]*=%s)(?:,[a-zA-Z_][a-zA-Z0-9_]*=%s)*)\})?"
                    r" (-?[0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?)$" % (NAME, LABEL_VALUE, LABEL_VALUE))


def parse_exposition(test, text):
    """The samples of a Prometheus text exposition as {(name, labels): value},
    failing `test` on anything the format does not allow: a family without
    its HELP and TYPE lines before its samples, a family twice, an unknown
    type, a malformed sample, a missing last line end."""
    test.assertTrue(text.endswith("\n"), text[-200:])
    samples, families, family, expect = {}, set(), None, "HELP"
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            test.assertEqual(expect, "HELP", line)
            family = line.split(" ", 3)[2]
            test.assertRegex(family, "^%s$" % NAME)
            test.assertNotIn(family, families, "a family twice")
            families.add(family)
            expect = "TYPE"
            continue
        if line.startswith("# TYPE "):
            test.assertEqual(expect, "TYPE", line)
            test.assertEqual(line, "# TYPE %s gauge" % family)
            expect = "sample"
            continue
        match = SAMPLE.match(line)
        test.assertTrue(match, "not a sample: %r" % line)
        test.assertIn(expect, ("sample", "HELP"), line)
        test.assertEqual(match.group(1), family, "a sample outside its family: " + line)
        labels = tuple(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)=(%s)' % LABEL_VALUE,
                                  match.group(2) or ""))
        samples[(match.group(1), labels)] = int(match.group(3))
        expect = "HELP"
    return samples


def metric(samples, name):
    """The value of the unlabelled sample `name`, or None when left out."""
    return samples.get(("scanner_update_" + name, ()))


def as_gauge(value):
    """A JSON value as the gauge that stands for it."""
    return int(value) if isinstance(value, bool) else value


class MetricsTest(ns.RepositoryTestCase):
    def setUp(self):
        super().setUp()
        shutil.copy2(build_tool(VIEWER), self.installation)
        self.collector = os.path.join(self.work, "collector")
        os.makedirs(self.collector)
        self.metrics = os.path.join(self.collector, "scanner-update.prom")
        self.repository = ["file", os.path.join(self.root, "pub")]

    def view(self, *words, **options):
        result = run_viewer(self.installation, *words, **options)
        return result.returncode, result.stdout, result.stderr

    def status_json(self):
        status, output, errors = self.view("--status", "--json")
        self.assertEqual(errors, "")
        self.assertEqual(output.count("\n"), 1, output)
        return json.loads(output)

    def check_metrics(self):
        """The metrics file checked and parsed; also checked against --status
        --json. The parsed samples and the JSON object."""
        text = read(self.metrics)
        if PROMTOOL:
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                                     capture_output=True, timeout=60)
            self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), text)
        samples = parse_exposition(self, text)
        facts = self.status_json()
        pairs = {
            "last_run_timestamp_seconds": facts["last_run_time"],
            "last_success_timestamp_seconds": facts["last_success_time"],
            "last_run_success": None if facts["last_outcome"] is None
            else int(facts["last_outcome"] == "success"),
            "pending_check_timestamp_seconds": facts["pending_checked_time"],
            "pending_steps": facts["pending_steps"],
            "pending_bytes": facts["pending_bytes"],
            "backup_bytes": facts["backup_bytes"],
            "tmp_bytes": facts["tmp_bytes"],
            "backups": facts["backups"],
            "oldest_backup_timestamp_seconds": facts["oldest_backup_time"],
            "unknown_revision": facts["unknown_revision"],
            "signed": facts["signed"],
            "trusted_keys": len(facts["trusted_keys"]),
            "index_expiry_timestamp_seconds": facts["index_expiry_time"],
        }
        for name, value in pairs.items():
            with self.subTest(metric=name):
                self.assertEqual(metric(samples, name), as_gauge(value))
        revisions = [labels for (name, labels) in samples
                     if name == "scanner_update_installed_revision_info"]
        escaped = facts["revision"].replace("\\", "\\\\").replace('"', '\\"')
        self.assertEqual(revisions, [(("revision", '"%s"' % escaped),)])
        self.assertEqual(len(samples), len(pairs) + 1 - sum(v is None for v in pairs.values()))
        return samples, facts

    def test_metrics_match_the_status_after_every_kind_of_run(self):
        archive_bytes = sum(size for _, size in self.archives)
        nowhere = ["file", os.path.join(self.work, "no-such-repository")]
        # (name, words, installed before, status, facts expected after)
        cases = [
            ("pending check", ["--pending", *self.repository], "1.0", 100,
             {"revision": "1.0", "pending_steps": 2, "pending_bytes": archive_bytes,
              "last_outcome": None, "last_run_time": None, "unknown_revision": False}),
            ("finished run", self.repository, "1.0", 0,
             {"revision": "1.2", "pending_steps": 0, "pending_bytes": 0, "backups": 2,
              "last_outcome": "success", "unknown_revision": False, "rollback_to": "1.1",
              "oldest_backup": "1.0"}),
            ("failed run", nowhere, "1.2", 1,
             {"revision": "1.2", "last_outcome": "failed", "pending_steps": 0}),
            ("unknown revision", self.repository, "1", 1,
             {"revision": "1", "last_outcome": "unknown-revision", "unknown_revision": True}),
            # Quote and backslash escaped in the JSON string and the label.
            ("unknown revision to escape", self.repository, 'x"\\y', 1,
             {"revision": 'x"\\y', "last_outcome": "unknown-revision"}),
        ]
        last_success = None
        for name, words, installed, status, expected in cases:
            with self.subTest(name):
                with open(os.path.join(self.installation, "current.rev"), "w") as f:
                    f.write(installed + "\n")
                result = self.view("--quiet", "--metrics", self.metrics, *words)
                self.assertEqual(result[0], status, result)
                _, facts = self.check_metrics()
                for key, value in expected.items():
                    self.assertEqual(facts[key], value, key)
                if facts["last_outcome"] == "success":
                    last_success = facts["last_success_time"]
                    self.assertEqual(facts["last_run_time"], last_success)
                # A failure keeps the time of the last success.
                self.assertEqual(facts["last_success_time"], last_success)
                self.assertGreater(facts["backup_bytes"], 0 if facts["backups"] else -1)
                self.assertEqual(os.listdir(self.collector), ["scanner-update.prom"])

    def test_a_revision_of_any_bytes_gives_valid_metrics_and_json(self):
        # A byte that is no UTF-8, and half a character.
        for installed in (b"1.0\xff", b"\xc3", b"x\x80\xc3\xa9\"\\"):
            with self.subTest(installed=installed):
                with open(os.path.join(self.installation, "current.rev"), "wb") as f:
                    f.write(installed + b"\n")
                result = self.view("--quiet", "--metrics", self.metrics, *self.repository)
                self.assertEqual(result[0], 1, result)
                with open(self.metrics, "rb") as f:
                    text = f.read().decode("utf-8")  # strict: the format is UTF-8
                if PROMTOOL:
                    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                                             text=True, capture_output=True, timeout=60)
                    self.assertEqual((checked.returncode, checked.stdout + checked.stderr),
                                     (0, ""), text)
                samples = parse_exposition(self, text)
                shown = installed.decode("utf-8", errors="replace")
                escaped = shown.replace("\\", "\\\\").replace('"', '\\"')
                self.assertIn(("scanner_update_installed_revision_info",
                               (("revision", '"%s"' % escaped),)), samples)
                raw = subprocess.run([os.path.join(self.installation, VIEWER), "--status",
                                      "--json"], capture_output=True, timeout=60)
                facts = json.loads(raw.stdout.decode("utf-8"))
                self.assertEqual(facts["revision"], shown)

    def test_pending_json_is_the_status_object(self):
        status, output, errors = self.view("--pending", "--json", *self.repository)
        self.assertEqual((status, errors), (100, ""))
        self.assertEqual(json.loads(output), self.status_json())
        self.assertEqual(json.loads(output)["pending_steps"], 2)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_the_file_is_replaced_by_a_rename(self):
        with open(self.metrics, "w") as f:
            f.write("# an older file\n")
        before = os.stat(self.metrics).st_ino
        trace = os.path.join(self.work, "trace")
        result = run_program(os.path.join(self.installation, VIEWER), "--quiet", "--metrics",
                             self.metrics, *self.repository,
                             prefix=strace_words("open,openat,creat,truncate,rename,renameat,"
                                                 "renameat2", log=trace, follow=True, quiet=True))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotEqual(os.stat(self.metrics).st_ino, before)
        self.assertEqual(os.listdir(self.collector), ["scanner-update.prom"])
        calls = [line for line in read(trace).splitlines() if "scanner-update.prom" in line]
        renames = [line for line in calls if re.search(r"\brename(at2?)?\(", line)]
        self.assertEqual(len(renames), 1, calls)
        self.assertRegex(renames[0], r'"%s\.tmp[A-Za-z0-9]{6}", .*"%s"\) = 0'
                         % (re.escape(self.metrics), re.escape(self.metrics)))
        # The file itself is never opened for writing.
        written = [line for line in calls if '"%s"' % self.metrics in line
                   and re.search(r"O_WRONLY|O_RDWR|O_TRUNC|creat\(|truncate\(", line)]
        self.assertEqual(written, [])
        self.check_metrics()

    def test_a_dash_skips_only_a_missing_directory(self):
        missing = os.path.join(self.work, "no-collector", "scanner-update.prom")
        cases = [
            # (the --metrics word, status, error, file written)
            ("-" + missing, 0, "", None),
            (missing, 1, "scanner-update-view: cannot write the metrics file %s: No such file "
                         "or directory\n" % missing, None),
            ("-" + self.metrics, 0, "", self.metrics),
        ]
        for word, status, error, written in cases:
            with self.subTest(word):
                with open(os.path.join(self.installation, "current.rev"), "w") as f:
                    f.write("1.0\n")
                self.assertEqual(self.view("--quiet", "--metrics", word, *self.repository),
                                 (status, "", error))
                self.assertFalse(os.path.exists(os.path.dirname(missing)))
                if written:
                    self.assertEqual(metric(parse_exposition(self, read(written)),
                                            "last_run_success"), 1)


class SignedMetricsTest(unittest.TestCase):
    """A signed installation names its trusted keys and its index's expiry
    in --status, --status --json and the metrics."""

    def setUp(self):
        self.s = scratch_for(self, "1.0", WITH_VIEWER)
        keys = os.path.join(self.s.root, "keys")
        os.makedirs(keys)
        self.public, secret = signing.make_key(keys, "release")
        self.other, _ = signing.make_key(keys, "spare")
        trust(self.s.inst, self.public)
        trust(self.s.inst, self.other)
        self.s.add_step("1.0", "1.1", options=["-e", "30"],
                        files={"plugins/a.txt": ("a\n", 0o644, (0, 0))})
        signing.sign(self.s.repo, secret)

    def test_keys_and_expiry(self):
        metrics = os.path.join(self.s.root, "scanner-update.prom")
        result = run_viewer(self.s.inst, "--quiet", "--metrics", metrics, "file", self.s.repo)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        status = run_viewer(self.s.inst, "--status")
        self.assertEqual(status.returncode, 0, status.stdout)
        ids = sorted([signing.key_id(self.public), signing.key_id(self.other)])
        listed = re.search(r"\nTrusted keys: (.*)\n", status.stdout).group(1).split(", ")
        self.assertEqual(sorted(listed), ids)
        expiry = re.search(r"\nIndex expires: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\n",
                           status.stdout).group(1)
        self.assertIn("#expires " + expiry + "\n", read(os.path.join(self.s.inst, "update.rev")))
        facts = json.loads(run_viewer(self.s.inst, "--status", "--json").stdout)
        self.assertEqual((facts["signed"], sorted(facts["trusted_keys"])), (True, ids))
        samples = parse_exposition(self, read(metrics))
        self.assertEqual(metric(samples, "index_expiry_timestamp_seconds"),
                         facts["index_expiry_time"])
        self.assertEqual((metric(samples, "signed"), metric(samples, "trusted_keys")), (1, 2))


if __name__ == "__main__":
    unittest.main(verbosity=2)
