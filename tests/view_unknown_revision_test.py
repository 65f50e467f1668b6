"""An installed revision that the repository's index does not know (a typo
in current.rev, a host pointed at the wrong repository, a rebuilt
repository): the updater finds no step and calls the installation up to
date for ever. The viewer warns, naming the revision, and exits 1 after a
finished run, under --quiet and in --pending, against a local directory
and against vsftpd; --status says so from the last fetched index. A host
that is merely up to date keeps status 0 and stays silent under --quiet."""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
from update_fixtures import VIEWER, build_tool, run_viewer  # noqa: E402

UNKNOWN_FTP_ADDRESS = "127.0.21.2"


class UnknownRevisionVsftpd(ns.Vsftpd):
    address = UNKNOWN_FTP_ADDRESS


def warning(revision):
    return ("scanner-update-view: warning: the installed revision %s is neither the start nor "
            "the end of any step in the repository's index: this installation will not be "
            "updated from this repository\n" % revision)


class UnknownRevisionTest(ns.RepositoryTestCase):
    def setUp(self):
        super().setUp()
        shutil.copy2(build_tool(VIEWER), self.installation)

    def set_installed(self, revision):
        with open(os.path.join(self.installation, "current.rev"), "w") as f:
            f.write(revision + "\n")

    def installed(self):
        with open(os.path.join(self.installation, "current.rev")) as f:
            return f.read()

    def repositories(self):
        """(name, repository words) for each kind tested."""
        yield "file", ["file", os.path.join(self.root, "pub")]
        with UnknownRevisionVsftpd(self.work, self.root) as vsftpd:
            yield "vsftpd", ["ftp", vsftpd.address, "pub"]

    def view(self, *words):
        result = run_viewer(self.installation, *words)
        return result.returncode, result.stdout, result.stderr

    def test_an_unknown_revision_is_warned_of_in_every_mode(self):
        # "1" is a typo for "1.0"; "1.5" a revision of another repository.
        for revision in ("1", "1.5"):
            for name, words in self.repositories():
                self.set_installed(revision)
                with self.subTest(name, installed=revision, mode="run"):
                    status, output, errors = self.view(*words)
                    self.assertEqual((status, errors), (1, warning(revision)), output)
                    # The updater itself saw nothing to do.
                    self.assertIn("Up to date\n", output)
                with self.subTest(name, installed=revision, mode="--quiet"):
                    self.assertEqual(self.view("--quiet", *words), (1, "", warning(revision)))
                with self.subTest(name, installed=revision, mode="--pending"):
                    self.assertEqual(self.view("--pending", *words), (1, "", warning(revision)))
                with self.subTest(name, installed=revision, mode="--status"):
                    status, output, errors = self.view("--status")
                    self.assertEqual((status, errors), (1, ""))
                    self.assertIn("\nUnknown revision: %s is not in the last fetched index; this "
                                  "installation will not be updated from this repository\n"
                                  % revision, output)
                self.assertEqual(self.installed(), revision + "\n")

    def test_an_up_to_date_host_stays_quiet(self):
        for name, words in self.repositories():
            with self.subTest(name, mode="install"):
                self.set_installed("1.0")
                status, output, errors = self.view(*words)
                self.assertEqual((status, errors), (0, ""), output)
                self.assertEqual(self.installed(), "1.2\n")
            with self.subTest(name, mode="--quiet"):
                self.assertEqual(self.view("--quiet", *words), (0, "", ""))
            with self.subTest(name, mode="--pending"):
                self.assertEqual(self.view("--pending", *words),
                                 (0, "Installed revision: 1.2\nUp to date\n", ""))
            with self.subTest(name, mode="--status"):
                status, output, errors = self.view("--status")
                self.assertEqual((status, errors), (0, ""))
                self.assertNotIn("Unknown revision", output)

    def test_status_reads_the_last_fetched_index(self):
        words = ["file", os.path.join(self.root, "pub")]
        self.assertEqual(self.view("--quiet", *words), (0, "", ""))
        # An index without the installed revision, with no record of the
        # viewer's: --status tells from update.rev alone.
        rebuilt = "2.0 2.1 update-2.1.zip 10\n"
        with open(os.path.join(self.installation, "update.rev"), "w") as index:
            index.write(rebuilt)
        os.remove(os.path.join(self.installation, ".scanner-update-view.state"))
        status, output, _ = self.view("--status")
        self.assertEqual(status, 1)
        self.assertIn("\nUnknown revision: 1.2 is not in the last fetched index;", output)
        # The repository rebuilt: the next run warns.
        with open(os.path.join(self.root, "pub", "update.rev"), "w") as index:
            index.write(rebuilt)
        self.assertEqual(self.view("--quiet", *words), (1, "", warning("1.2")))
        # A step from the installed revision appears: the look ahead finds
        # it, and its record, made for the revision installed now, wins over
        # the older update.rev.
        with open(os.path.join(self.root, "pub", "update.rev"), "a") as index:
            index.write("1.2 1.3 %s %d\n" % self.archives[0])
        status, output, _ = self.view("--pending", *words)
        self.assertEqual(status, 100, output)
        status, output, _ = self.view("--status")
        self.assertEqual(status, 0, output)
        self.assertNotIn("Unknown revision", output)
        self.assertIn("\nPending: 1 step, %d bytes (counted " % self.archives[0][1], output)

    def test_the_flag_follows_every_index_a_run_fetched(self):
        """After a typo in current.rev is fixed, a run that fails (after its
        index arrived, or before) leaves no stale unknown-revision flag."""
        pub = os.path.join(self.root, "pub")
        archive = os.path.join(pub, self.archives[0][0])
        with open(archive, "rb") as f:
            kept = f.read()
        cases = [
            # (what fails, repository words, the run's output that says so)
            ("an archive fetch", ["file", pub], "Update failed.  Current version is 1.0\n"),
            ("the repository", ["file", os.path.join(self.root, "absent")],
             "Error: Could not "),
        ]
        for name, words, failure in cases:
            with self.subTest(name):
                self.set_installed("1")
                self.assertEqual(self.view("--quiet", "file", pub), (1, "", warning("1")))
                self.assertTrue(self.facts()["unknown_revision"])
                self.set_installed("1.0")
                os.remove(archive)
                status, output, _ = self.view("--quiet", *words)
                with open(archive, "wb") as f:
                    f.write(kept)
                self.assertEqual(status, 1, output)
                self.assertIn(failure, output)
                facts = self.facts()
                self.assertEqual((facts["revision"], facts["last_outcome"],
                                  facts["unknown_revision"]), ("1.0", "failed", False), facts)
                status, output, _ = self.view("--status")
                self.assertNotIn("Unknown revision", output)

    def test_the_warning_names_where_the_index_starts(self):
        pub = os.path.join(self.root, "pub")
        starts = "scanner-update-view: the index starts from 1.0\n"
        self.set_installed("1.5")
        for words in (["-v", "file", pub], ["--quiet", "-v", "file", pub],
                      ["--pending", "-v", "file", pub]):
            with self.subTest(words=words):
                status, _, errors = self.view(*words)
                self.assertEqual((status, errors), (1, warning("1.5") + starts))
        status, output, _ = self.view("--status")
        self.assertEqual(status, 1)
        self.assertIn("this repository\n  the index starts from 1.0\n", output)
        # Two chains, each named where it starts.
        with open(os.path.join(pub, "update.rev"), "a") as index:
            index.write("2.0 2.1 %s %d\n" % self.archives[0])
        self.assertEqual(self.view("--pending", "-v", "file", pub),
                         (1, "", warning("1.5") + starts.replace("1.0", "1.0, 2.0")))

    def facts(self):
        return json.loads(self.view("--status", "--json")[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
