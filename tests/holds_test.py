"""Holds set by hand with scanner-update-view: --hold [REV] keeps the
installation at REV until --release, --rollback --to REV walks back several
steps and holds the revision it reaches (unless --no-hold), and a plain
scanner-update run, as cron starts it, installs no step past a held
revision. After each the tree equals a plain install of the revision it
holds, and --status, its JSON and the metrics show the hold. Standard
library only."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rollback_fixtures import Installation, plain_installs, tree  # noqa: E402
from update_fixtures import read  # noqa: E402

HOLD = ".scanner-update.hold"


def installed_tree(installation):
    """The tree but for the hold file, which a plain install has not."""
    return {path: entry for path, entry in tree(installation.inst).items() if path != HOLD}


class HoldsTest(unittest.TestCase):
    maxDiff = None
    plain = {}

    @classmethod
    def setUpClass(cls):
        cls.plain = plain_installs()

    def installation(self):
        installation = Installation("1.3")
        self.addCleanup(installation.close)
        return installation

    def assert_like_plain_install(self, installation, revision):
        self.assertEqual(installation.installed(), revision)
        expected_tree, expected_database = self.plain[revision]
        self.assertEqual(installed_tree(installation), expected_tree)
        self.assertEqual(installation.database(), expected_database)

    def assert_held_at(self, installation, revision, reason):
        status = installation.view("--status")
        self.assertEqual(status.returncode, 1, status.stdout)
        held = [line for line in status.stdout.splitlines() if line.startswith("Held: ")]
        self.assertEqual(len(held), 1, status.stdout)
        self.assertRegex(held[0], r"^Held: held at %s since \d{4}-\d\d-\d\dT[\d:]+Z: %s; "
                         % (revision.replace(".", r"\."), reason))
        facts = json.loads(installation.view("--status", "--json").stdout)
        self.assertEqual((facts["held"], facts["hold_revision"], facts["hold_reason"]),
                         (True, revision, reason))

    def update_output(self, installation):
        status, output, _ = installation.run()
        self.assertEqual(status, 0)
        return output

    def test_rollback_to_holds_and_release_lets_the_steps_in_again(self):
        installation = self.installation()
        installation.update()
        run = installation.view("--rollback", "--to", "1.0")
        self.assertEqual(run.returncode, 0, run.stdout)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "Rolling back 3 steps to 1.0")
        self.assertEqual(len([line for line in lines if line.startswith("Current version is")]), 3)
        self.assertRegex(lines[-1], "^The installation is held at 1.0 since .*: rolled back "
                         "from 1.3 by hand; --release lets updates install the later steps again$")
        self.assert_like_plain_install(installation, "1.0")
        self.assert_held_at(installation, "1.0", "rolled back from 1.3 by hand")

        # The updater run from cron honours the hold: no step, its own words.
        output = self.update_output(installation)
        lines = output.splitlines()
        self.assertRegex(lines[-2], r"^Warning: held at 1\.0 since .*: rolled back from 1\.3 "
                         "by hand; the steps after it are installed once it is released$")
        self.assertEqual(lines[-1], "Update finished.  Current version is 1.0")
        self.assertNotIn("Installing", output)
        self.assert_like_plain_install(installation, "1.0")

        released = installation.view("--release")
        self.assertEqual((released.returncode, released.stdout),
                         (0, "Released the hold at 1.0\n"))
        self.assertFalse(os.path.exists(installation.path(HOLD)))
        self.assertEqual(installation.view("--status").returncode, 0)
        installation.update()
        self.assert_like_plain_install(installation, "1.3")

    def test_hold_at_a_later_revision_stops_the_updates_there(self):
        installation = self.installation()
        run = installation.view("--hold", "1.2")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertRegex(run.stdout, r"^The installation is held at 1\.2 since .*: held by hand\n$")
        output = self.update_output(installation)
        self.assertIn("1.2 installed", output)
        self.assertNotIn("Installing 1.3", output)
        self.assert_like_plain_install(installation, "1.2")
        self.assert_held_at(installation, "1.2", "held by hand")
        metrics = os.path.join(installation.root, "metrics.prom")
        installation.view("--metrics", metrics, "file", installation.repo)
        text = read(metrics)
        self.assertIn("\nscanner_update_held 1\n", text)
        self.assertRegex(text, r'scanner_update_hold_timestamp_seconds\{revision="1\.2",'
                         r'reason="held by hand"\} \d+\n')
        # The viewer's record of that run is no part of a plain install.
        os.remove(installation.path(".scanner-update-view.state"))
        self.assertEqual(installation.view("--release").returncode, 0)
        installation.update()
        self.assert_like_plain_install(installation, "1.3")

    def test_hold_of_the_installed_revision_and_the_rollback_forms(self):
        installation = self.installation()
        installation.update()
        self.assertEqual(installation.view("--hold").returncode, 0)
        self.assertEqual(read(installation.path(HOLD)).splitlines()[1], "revision 1.3")
        # One step back with --hold holds 1.2 in place of 1.3.
        run = installation.view("--rollback", "--hold")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assert_like_plain_install(installation, "1.2")
        self.assert_held_at(installation, "1.2", "rolled back from 1.3 by hand")
        # A dry run of two steps changes nothing.
        before = tree(installation.inst)
        run = installation.view("--rollback", "--to", "1.0", "--dry-run")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(run.stdout.splitlines()[0], "Would roll back 2 steps to 1.0")
        self.assertEqual(tree(installation.inst), before)
        # --no-hold: the hold stays as it was, none is written anew.
        run = installation.view("--rollback", "--to", "1.1", "--no-hold")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(installation.installed(), "1.1")
        self.assertEqual(read(installation.path(HOLD)).splitlines()[1], "revision 1.2")
        # A target no chain of backups leads to changes nothing.
        before = tree(installation.inst)
        run = installation.view("--rollback", "--to", "0.9")
        self.assertEqual(run.returncode, 1)
        self.assertIn("No chain of backup records leads back from 1.1 to 0.9", run.stdout)
        self.assertEqual(tree(installation.inst), before)
        # Held at 1.2 while at 1.1: the update takes 1.1 -> 1.2 and stops.
        installation.update()
        self.assert_like_plain_install(installation, "1.2")

    def test_without_a_hold_a_plain_rollback_holds_nothing(self):
        installation = self.installation()
        installation.update()
        run = installation.view("--rollback")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertFalse(os.path.exists(installation.path(HOLD)))
        self.assertEqual(installation.view("--rollback", "--to", "1.0", "--no-hold").returncode, 0)
        self.assertFalse(os.path.exists(installation.path(HOLD)))
        self.assert_like_plain_install(installation, "1.0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
