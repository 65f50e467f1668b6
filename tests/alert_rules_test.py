"""The alert rules the package ships (packaging/scanner-update.rules.yml):
promtool check rules accepts them, and promtool test rules runs them over
a fleet in which each host is in one state (never ran, stalled, failing
two runs in a row, one night's failure, unknown revision, held back, disk
full, a mirror down for days or for one night, healthy): each alert fires
for its host alone, the single failed night fires nothing, and the healthy
host fires none."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(SOURCE_DIR, "packaging", "scanner-update.rules.yml")
PROMTOOL = shutil.which("promtool")
ALERTS = ("ScannerUpdateNeverRan", "ScannerUpdateStalled", "ScannerUpdateFailing",
          "ScannerUpdateUnknownRevision", "ScannerUpdateHeldBack", "ScannerUpdateDiskUse",
          "ScannerUpdateMirrorDown")
# The hosts' gauges, as their metrics files hold them, each the same for
# the whole test (3 days, one sample a minute). A time is "end" (the last
# run ended at the end of the test) or "start" (at time 0: three days old
# at the end). A mirror's outcome is 0 or 1 for the whole test, or "night":
# 1, then 0 for the last 20 hours (its last run).
HEALTHY = {"up": 1, "last_run": "end", "last_success": "end", "failed": 0, "unknown": 0,
           "held": 0, "disk": 1e8, "mirrors": {"http a.example pub": 1}}
NIGHT_MINUTES = 20 * 60
HOSTS = {
    "healthy": {},
    "never-ran": {"last_run": None, "last_success": None, "failed": None, "unknown": None,
                  "held": None, "disk": None, "mirrors": {}},
    "stalled": {"last_success": "start"},
    "failing": {"failed": 2},
    "one-night": {"failed": 1},
    "unknown": {"unknown": 1},
    "held": {"held": 1},
    "disk": {"disk": 6e9},
    "mirror-down": {"mirrors": {"http a.example pub": 1, "http b.example pub": 0}},
    "mirror-one-night": {"mirrors": {"http a.example pub": "night", "http b.example pub": 1}},
}
FIRES = {"ScannerUpdateNeverRan": "never-ran", "ScannerUpdateStalled": "stalled",
         "ScannerUpdateFailing": "failing", "ScannerUpdateUnknownRevision": "unknown",
         "ScannerUpdateHeldBack": "held", "ScannerUpdateDiskUse": "disk",
         "ScannerUpdateMirrorDown": "mirror-down"}
MINUTES = 3 * 24 * 60
# The summary each alert gives for its host.
SUMMARIES = {
    "ScannerUpdateNeverRan": "the scanner updater has never run on never-ran",
    "ScannerUpdateStalled": "no successful scanner update on stalled for 2 days",
    "ScannerUpdateFailing": "the last 2 scanner update runs on failing failed",
    "ScannerUpdateUnknownRevision":
        "the installed scanner revision of unknown is unknown to its repository",
    "ScannerUpdateHeldBack": "scanner updates are held back on held",
    "ScannerUpdateDiskUse": "scanner update backups take 5.588GiB on disk",
    "ScannerUpdateMirrorDown":
        "the mirror http b.example pub failed the scanner updates of mirror-down",
}
# The labels an alert carries besides the host's: the series' own.
SERIES_LABELS = {"ScannerUpdateNeverRan": ", job: node",
                 "ScannerUpdateMirrorDown": ", mirror: \"http b.example pub\""}


def series_of(host, facts):
    """The input series of one host for promtool."""
    def constant(name, value, labels=""):
        return ('  - series: \'%s{instance="%s"%s}\'\n    values: "%s+0x%d"\n'
                % (name, host, labels, repr(float(value)), MINUTES))

    def timestamps(name, when):
        # A time that stays (the metric holds when the last run ended).
        value = MINUTES * 60 if when == "end" else 0
        return constant(name, value)

    text = constant("up", facts["up"], ',job="node"')
    if facts["last_run"] is not None:
        text += timestamps("scanner_update_last_run_timestamp_seconds", facts["last_run"])
    if facts["last_success"] is not None:
        text += timestamps("scanner_update_last_success_timestamp_seconds",
                           facts["last_success"])
    for name, key in (("scanner_update_consecutive_failed_runs", "failed"),
                      ("scanner_update_unknown_revision", "unknown"),
                      ("scanner_update_held_back_reasons", "held"),
                      ("scanner_update_backup_disk_bytes", "disk")):
        if facts[key] is not None:
            text += constant(name, facts[key])
    if facts["disk"] is not None:
        text += constant("scanner_update_tmp_disk_bytes", 4096)
    for mirror, up in facts["mirrors"].items():
        labels = ',mirror="%s"' % mirror
        if up == "night":
            text += ('  - series: \'scanner_update_mirror_up{instance="%s"%s}\'\n'
                     '    values: "1+0x%d 0+0x%d"\n'
                     % (host, labels, MINUTES - NIGHT_MINUTES - 1, NIGHT_MINUTES))
        else:
            text += constant("scanner_update_mirror_up", up, labels)
    return text


def expected_alert(alert, host):
    """promtool's expectation for `alert` at the end: the host it fires for."""
    text = "      - eval_time: %dm\n        alertname: %s\n        exp_alerts:\n" % (MINUTES, alert)
    if host is None:
        return text.replace("exp_alerts:\n", "exp_alerts: []\n")
    text += "          - exp_labels: {alertname: %s, instance: %s%s, severity: %s}\n" % (
        alert, host, SERIES_LABELS.get(alert, ""),
        "critical" if alert in ("ScannerUpdateFailing", "ScannerUpdateUnknownRevision")
        else "warning")
    return text + "            exp_annotations: {summary: \"%s\"}\n" % SUMMARIES[alert]


@unittest.skipUnless(PROMTOOL, "promtool is not installed")
class AlertRulesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="alert-rules.")
        self.addCleanup(shutil.rmtree, self.work)

    def promtool(self, *words):
        return subprocess.run([PROMTOOL, *words], capture_output=True, text=True, timeout=300,
                              cwd=self.work)

    def write_test(self, hosts, fires):
        shutil.copy(RULES, os.path.join(self.work, "rules.yml"))
        text = "rule_files: [rules.yml]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
        text += "    input_series:\n"
        for host in hosts:
            facts = dict(HEALTHY, **HOSTS[host])
            text += "".join("    " + line + "\n" for line in series_of(host, facts).splitlines())
        text += "    alert_rule_test:\n"
        for alert in ALERTS:
            text += expected_alert(alert, fires.get(alert))
        path = os.path.join(self.work, "rules_test.yml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_the_rules_check(self):
        checked = self.promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("SUCCESS: %d rules found" % len(ALERTS), checked.stdout)

    def test_each_alert_fires_for_its_host_alone(self):
        path = self.write_test(list(HOSTS), FIRES)
        tested = self.promtool("test", "rules", path)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_a_healthy_host_fires_nothing(self):
        for host in ("healthy", "one-night", "mirror-one-night"):
            with self.subTest(host=host):
                path = self.write_test([host], {})
                tested = self.promtool("test", "rules", path)
                self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_the_test_sees_a_missing_alert(self):
        # The same fleet, expecting nothing: promtool must fail, so that the
        # cases above cannot pass by accident.
        path = self.write_test(list(HOSTS), {})
        tested = self.promtool("test", "rules", path)
        self.assertNotEqual(tested.returncode, 0, tested.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
