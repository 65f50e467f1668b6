"""Full images: make-update --full publishes the data tree of a revision
as a "#full" line, the updater installs it when the host cannot walk the
chain (no current.rev, a revision the index no longer lists) and walks on,
--rollback undoes it, --trim drops what only led to it. Real installations
throughout; the walked host (every step from 1.0 to 1.3) is the measure of
every tree."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
import web_servers as ws  # noqa: E402
from rollback_fixtures import Installation, tree  # noqa: E402
from signing_fixtures import make_key, sign  # noqa: E402

# The installation's own names (base/installation_layout.h): never data.
OWN_DIRS = ("tmp", "backup", "trusted-keys")
OWN_NAMES = {"current.rev", "progress.upd", "update.rev", "update.rev.minisig",
             ".scanner-update.lock", ".scanner-update.rollback", ".scanner-update-view.state",
             ".scanner-update.hold",
             "UpdateNotes", "scanner-update", "scanner-update-view", "add_db"}
HTTP_HOST = "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT)


def data_tree(root):
    """tree() of the data alone: the installation's own files left out."""
    return {path: entry for path, entry in tree(root).items()
            if path.split("/")[0] not in OWN_DIRS and path not in OWN_NAMES}


def without_workspace(root):
    """tree() without the run's scratch and backup directories (what a
    rollback leaves or removes) and the viewer's record (which a rollback
    brings up to date), current.rev kept."""
    return {path: entry for path, entry in tree(root).items()
            if path.split("/")[0] not in ("tmp", "backup", ".scanner-update-view.state")}


def make_update(*words):
    return subprocess.run([uf.build_tool("make-update"), *words], capture_output=True,
                          text=True, timeout=uf.RUN_TIMEOUT)


def walked_to(test, last, cleanup=None):
    """An installation that walked every step from 1.0 to `last`, closed by
    `cleanup` (the test's addCleanup when not given)."""
    walked = Installation(last)
    (cleanup or test.addCleanup)(walked.close)
    status, output, _ = walked.run()
    test.assertEqual(status, 0, output)
    test.assertIn("Update finished.  Current version is %s" % last, output)
    return walked


def set_phases(repository, phases):
    """Replaces the "#phase" lines of the repository's index with `phases`
    (TO -> percent)."""
    index = os.path.join(repository, "update.rev")
    lines = [line for line in uf.read(index).splitlines(True) if not line.startswith("#phase")]
    uf.write(index, "".join(lines + ["#phase %s %d\n" % phase for phase in phases.items()]))


def phased_env(choice):
    """The environment of a run with the phase override `choice` (None: as
    published)."""
    env = {name: value for name, value in os.environ.items() if name != "SCANNER_UPDATE_PHASED"}
    if choice:
        env["SCANNER_UPDATE_PHASED"] = choice
    return env


def publish_image(test, reference, repository, revision, *options):
    # The reference keeps its owners and its deliberate set-group-id program.
    result = make_update("--full", "-k", "-f", *options, reference.inst, repository, revision)
    test.assertEqual(result.returncode, 0, result.stderr)
    return result


class FullImageTest(unittest.TestCase):

    def setUp(self):
        self.walked = walked_to(self, "1.3")
        # The repository of the hosts under test: the four steps, and images.
        self.repo = Installation("1.3")
        self.addCleanup(self.repo.close)

    def new_host(self, revision=None, trusted_keys=()):
        directory = ns.scratch_dir("full_image_host")
        self.addCleanup(shutil.rmtree, directory, True)
        return uf.make_installation(os.path.join(directory, "inst"), revision,
                                    tools=uf.WITH_VIEWER, trusted_keys=trusted_keys)

    def assert_equal_to_walked(self, host):
        self.assertEqual(data_tree(host), data_tree(self.walked.inst))
        database = subprocess.run(["./add_db", "-l", "vulndata"], cwd=host, check=True,
                                  capture_output=True, text=True).stdout
        walked = subprocess.run(["./add_db", "-l", "vulndata"], cwd=self.walked.inst,
                                check=True, capture_output=True, text=True).stdout
        self.assertEqual(database, walked)
        self.assertIn("fifth record", database)

    def test_publisher_leaves_out_the_installations_own_files_and_checks_images(self):
        result = publish_image(self, self.walked, self.repo.repo, "1.3")
        for own in ("current.rev", "scanner-update", "add_db", "update.rev"):
            self.assertIn("left out %s (the installation's own)" % own, result.stdout)
        self.assertIn("left out backup/", result.stdout)
        self.assertIn("full image of 1.3", result.stdout)
        lines = uf.read(os.path.join(self.repo.repo, "update.rev")).splitlines()
        image = [line.split() for line in lines if line.startswith("#full")]
        self.assertEqual(len(image), 1)
        self.assertEqual(image[0][:3], ["#full", "1.3", "full-1.3.zip"])
        archive = os.path.join(self.repo.repo, "full-1.3.zip")
        self.assertEqual(int(image[0][3]), os.path.getsize(archive))
        names = subprocess.run(["unzip", "-Z1", archive], capture_output=True, text=True,
                               check=True).stdout.split()
        self.assertIn("vulndata.idx%644%0%0", names)
        self.assertFalse([name for name in names if name.startswith(("backup/", "current.rev"))])
        # One image per revision: again refused, -r replaces it in place.
        again = make_update("--full", self.walked.inst, self.repo.repo, "1.3")
        self.assertEqual(again.returncode, 1)
        self.assertIn("already has a full image of 1.3", again.stderr)
        publish_image(self, self.walked, self.repo.repo, "1.3", "-r")
        self.assertEqual(sum(line.startswith("#full") for line in
                             uf.read(os.path.join(self.repo.repo, "update.rev")).splitlines()), 1)
        # -c: the steps have no digests (raw steps), so look at the image faults only.
        with open(archive, "r+b") as f:
            f.seek(40)
            byte = f.read(1)
            f.seek(40)
            f.write(bytes([byte[0] ^ 0xFF]))
        with open(os.path.join(self.repo.repo, "update.rev"), "a") as index:
            index.write("#full 7.7 %s %s %s\n" % ("full-1.3.zip", image[0][3], image[0][4]))
        check = make_update("-c", self.repo.repo)
        self.assertEqual(check.returncode, 1)
        self.assertIn("full-1.3.zip: does not match its SHA-256 digest", check.stderr)
        self.assertIn("full image of 7.7, a revision the chain of steps neither reaches",
                      check.stderr)

    def test_new_host_takes_the_image_and_the_steps_after_it_in_one_run(self):
        publish_image(self, walked_to(self, "1.1"), self.repo.repo, "1.1")
        host = self.new_host()
        programs_only = without_workspace(host)
        result = uf.run_updater(host, "file", self.repo.repo)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Getting update index\nInstalling full image 1.1 (host without current.rev)\n",
                      result.stdout)
        self.assertIn("1.1 installed\nInstalling 1.2\n", result.stdout)
        self.assertTrue(result.stdout.endswith("Up to date\nUpdate finished.  Current version is "
                                               "1.3\n"), result.stdout)
        self.assertEqual(uf.read(os.path.join(host, "current.rev")), "1.3\n")
        self.assert_equal_to_walked(host)
        # The image's record says the host had no current.rev before it.
        record = uf.read(os.path.join(host, "backup", "%no-current-revision", "%backup-record"))
        self.assertIn("kind full-image\ncurrent-revision none\n", record)
        status = uf.run_viewer(host, "--status")
        self.assertIn("Installed revision: 1.3\nInstalled from full image: full-1.1.zip (revision "
                      "1.1)\n", status.stdout)
        self.assertIn('"full_image":"full-1.1.zip"', uf.run_viewer(host, "--status", "--json").stdout)
        # Three rollbacks: the steps, then the image, which takes current.rev away.
        for number in range(3):
            rollback = uf.run_viewer(host, "--rollback")
            self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
        self.assertIn("Current version is none (no current.rev)", rollback.stdout)
        self.assertEqual(without_workspace(host), programs_only)
        self.assertFalse(os.path.exists(os.path.join(host, "backup")))

    def test_host_at_an_unlisted_revision_takes_the_head_image_alone_and_rolls_back(self):
        publish_image(self, walked_to(self, "1.1"), self.repo.repo, "1.1")
        publish_image(self, self.walked, self.repo.repo, "1.3")
        host = self.new_host("0.9")
        pending = uf.run_viewer(host, "--pending", "file", self.repo.repo)
        self.assertEqual(pending.returncode, 100, pending.stdout + pending.stderr)
        size = os.path.getsize(os.path.join(self.repo.repo, "full-1.3.zip"))
        self.assertEqual(pending.stdout, "Installed revision: 0.9\nPending: full image 0.9 -> 1.3  "
                         "full-1.3.zip  %d bytes\n1 step pending, %d bytes in total\n"
                         % (size, size))
        uf.write(os.path.join(host, "bin/tool"), "tool 0.9\n", 0o700)
        uf.write(os.path.join(host, "plugins/old.nasl"), "old 0.9\n")
        uf.write(os.path.join(host, "vulndata.idx"), "an old index\n")
        before = without_workspace(host)
        result = uf.run_updater(host, "file", self.repo.repo)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.count("Installing"), 1, result.stdout)
        self.assertIn("Installing full image 1.3 (host at unknown revision 0.9)\n", result.stdout)
        self.assertIn("The following files were updated by full-1.3.zip", result.stdout)
        self.assertTrue(result.stdout.endswith("\n1.3 installed\nUp to date\nUpdate finished.  "
                                               "Current version is 1.3\n"), result.stdout)
        # What the image does not carry stays; the rest is the walked tree.
        data = data_tree(host)
        self.assertEqual(data.pop("plugins/old.nasl")[3], b"old 0.9\n")
        self.assertEqual(data, data_tree(self.walked.inst))
        rollback = uf.run_viewer(host, "--rollback")
        self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
        self.assertEqual(without_workspace(host), before)
        self.assertEqual(uf.read(os.path.join(host, "current.rev")), "0.9\n")

    def test_reinstall_repairs_a_deleted_file_and_a_truncated_database(self):
        publish_image(self, walked_to(self, "1.2"), self.repo.repo, "1.2")
        host = walked_to(self, "1.3")
        os.remove(host.path("plugins/three.nasl"))
        with open(host.path("vulndata.dat"), "r+b") as f:
            f.truncate(10)
        # Its backups pruned: the records of the reinstall are the only ones.
        shutil.rmtree(host.path("backup"))
        damaged = data_tree(host.inst)
        # A plain run sees nothing to do: the chain is walked to its end.
        self.assertNotIn("Installing", uf.run_updater(host.inst, "file", self.repo.repo).stdout)
        result = uf.run_viewer(host.inst, "--reinstall", "file", self.repo.repo)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Installing full image 1.2 (reinstalling over revision 1.3)", result.stdout)
        self.assertIn("Installing 1.3", result.stdout)
        self.assertEqual(uf.read(host.path("current.rev")), "1.3\n")
        self.assert_equal_to_walked(host.inst)
        # Backed up like a step: the last step, then the image, roll back to the damage.
        for number in range(2):
            rollback = uf.run_viewer(host.inst, "--rollback")
            self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
        self.assertEqual(data_tree(host.inst), damaged)
        self.assertEqual(uf.read(host.path("current.rev")), "1.3\n")

    def test_reinstall_beside_older_records_rolls_back_through_the_image_and_on(self):
        publish_image(self, walked_to(self, "1.2"), self.repo.repo, "1.2")
        host = walked_to(self, "1.3")  # the records of its three steps in backup/
        os.remove(host.path("plugins/three.nasl"))
        damaged = without_workspace(host.inst)
        result = uf.run_viewer(host.inst, "--reinstall", "file", self.repo.repo)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_equal_to_walked(host.inst)
        # The step after the image is backed up afresh; the earlier steps'
        # records wait in the image's backup until it is undone.
        self.assertEqual(sorted(os.listdir(host.path("backup"))), ["1.2", "1.3"])
        self.assertEqual(sorted(os.listdir(host.path("backup/1.3/%earlier"))),
                         ["1.0", "1.1", "1.2"])
        # Retention keeps the two records that two rollbacks need, and with
        # the image's the records behind it.
        prune = uf.run_viewer(host.inst, "--prune", "--keep-backups", "2")
        self.assertEqual(prune.returncode, 0, prune.stdout + prune.stderr)
        self.assertIn("backups kept: 2", prune.stdout)
        self.assertEqual(sorted(os.listdir(host.path("backup"))), ["1.2", "1.3"])
        # (rollback's words, the tree it leaves)
        expected = [("update-1.3.zip) from backup/1.2", data_tree(walked_to(self, "1.2").inst)),
                    ("full-1.2.zip) from backup/1.3", None),
                    ("update-1.3.zip) from backup/1.2", data_tree(walked_to(self, "1.2").inst)),
                    ("update-1.2.zip) from backup/1.1", data_tree(walked_to(self, "1.1").inst))]
        for words, data in expected:
            rollback = uf.run_viewer(host.inst, "--rollback")
            self.assertEqual(rollback.returncode, 0, rollback.stdout + rollback.stderr)
            self.assertIn(words, rollback.stdout)
            if data is None:
                self.assertEqual(without_workspace(host.inst), damaged)
                self.assertEqual(sorted(os.listdir(host.path("backup"))), ["1.0", "1.1", "1.2"])
            else:
                self.assertEqual(data_tree(host.inst), data)

    def test_retrieve_only_run_fetches_what_the_install_run_would_install(self):
        publish_image(self, walked_to(self, "1.2"), self.repo.repo, "1.2")
        host = self.new_host()
        target = os.path.join(os.path.dirname(host), "got")
        os.makedirs(target)
        result = uf.run_updater(host, "-r", target, "file", self.repo.repo)
        self.assertIn("Full image 1.2 retrieved\n1.3 retrieved\nAll files retrieved\n",
                      result.stdout)
        self.assertEqual(sorted(os.listdir(target)), ["full-1.2.zip", "update-1.3.zip",
                                                      "update.rev"])
        self.assertFalse(os.path.exists(os.path.join(host, "current.rev")))

    def test_index_without_an_image_behaves_as_before(self):
        host = self.new_host()
        before = uf.listing(host) + [".scanner-update.lock"]  # every run takes the lock
        result = uf.run_updater(host, "file", self.repo.repo)
        # The run's outcome never changes the exit status.
        self.assertEqual((result.returncode, result.stdout), (0, "Error: Could not discover "
                                                              "current revision\n"))
        self.assertEqual(uf.listing(host), sorted(before))
        unknown = self.new_host("0.9")
        result = uf.run_updater(unknown, "file", self.repo.repo)
        self.assertEqual((result.returncode, result.stdout),
                         (0, "Getting update index\nUp to date\nUpdate finished.  Current "
                             "version is 0.9\n"))

    def test_trim_is_refused_without_an_image_and_a_host_at_the_old_start_still_arrives(self):
        index = os.path.join(self.repo.repo, "update.rev")
        untrimmed = uf.read(index)
        refused = make_update("--trim", "1.2", self.repo.repo)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("no full image at 1.2 or later", refused.stderr)
        self.assertEqual(uf.read(index), untrimmed)
        publish_image(self, walked_to(self, "1.1"), self.repo.repo, "1.1")
        publish_image(self, walked_to(self, "1.2"), self.repo.repo, "1.2")
        sizes = sum(os.path.getsize(os.path.join(self.repo.repo, name))
                    for name in ("update-1.1.zip", "update-1.2.zip", "full-1.1.zip"))
        trimmed = make_update("--trim", "1.2", self.repo.repo)
        self.assertEqual(trimmed.returncode, 0, trimmed.stderr)
        self.assertIn("%d bytes freed" % sizes, trimmed.stdout)
        self.assertEqual(sorted(os.listdir(self.repo.repo)),
                         ["full-1.2.zip", "update-1.3.zip", "update.rev"])
        self.assertEqual([line.split()[:2] for line in uf.read(index).splitlines()],
                         [["1.2", "1.3"], ["#full", "1.2"]])
        host = self.new_host("1.0")
        result = uf.run_updater(host, "file", self.repo.repo)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Installing full image 1.2 (host at unknown revision 1.0)", result.stdout)
        # The image, then the step after it, in the same run.
        self.assertIn("1.2 installed\nInstalling 1.3\n", result.stdout)
        self.assert_equal_to_walked(host)


class BoundedImageTest(unittest.TestCase):
    """Phases and holds bound an image as they bound the steps it stands
    for; the look ahead shows what the run then does."""

    @classmethod
    def setUpClass(cls):
        cls.walked = {revision: walked_to(cls(), revision, cls.addClassCleanup)
                      for revision in ("1.1", "1.2", "1.3")}

    def setUp(self):
        self.repo = Installation("1.3")
        self.addCleanup(self.repo.close)
        for revision in ("1.1", "1.3"):
            publish_image(self, self.walked[revision], self.repo.repo, revision)

    def new_host(self, revision):
        directory = ns.scratch_dir("full_image_bounded")
        self.addCleanup(shutil.rmtree, directory, True)
        return uf.make_installation(os.path.join(directory, "inst"), revision,
                                    tools=uf.WITH_VIEWER)

    def size(self, archive):
        return os.path.getsize(os.path.join(self.repo.repo, archive))

    def assert_reached(self, host, revision):
        if revision is None:
            self.assertFalse(os.path.exists(os.path.join(host, "current.rev")))
            self.assertEqual(data_tree(host), {})
            return
        self.assertEqual(uf.read(os.path.join(host, "current.rev")), revision + "\n")
        self.assertEqual(data_tree(host), data_tree(self.walked[revision].inst))

    def test_an_image_is_phased_with_the_steps_it_stands_for(self):
        # (phases, override, the host's revision, the image it takes, the
        # revision it reaches, the step it waits for)
        cases = [
            ({"1.3": 0}, None, "0.9", "1.1", "1.2", "1.2 -> 1.3"),
            ({"1.3": 50}, "exclude", None, "1.1", "1.2", "1.2 -> 1.3"),
            ({"1.3": 50}, "include", "0.9", "1.3", "1.3", None),
            # The image of 1.3 holds what the halted step brings.
            ({"1.2": 0}, None, "0.9", "1.1", "1.1", "1.1 -> 1.2"),
            ({"1.1": 0}, None, None, None, None, "1.0 -> 1.1"),
        ]
        for phases, override, revision, image, reached, waits in cases:
            with self.subTest(phases=phases, override=override, host=revision):
                set_phases(self.repo.repo, phases)
                host = self.new_host(revision)
                env = phased_env(override)
                pending = uf.run_viewer(host, "--pending", "file", self.repo.repo, env=env)
                self.assertEqual(pending.returncode, 100 if image else 0,
                                 pending.stdout + pending.stderr)
                if image:
                    self.assertIn("Pending: full image %s -> %s  full-%s.zip  %d bytes\n"
                                  % (revision or "none", image, image,
                                     self.size("full-%s.zip" % image)), pending.stdout)
                self.assertEqual("Phased: %s  " % waits in pending.stdout, waits is not None,
                                 pending.stdout)
                result = uf.run_updater(host, "file", self.repo.repo, env=env)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(result.stdout.count("Installing full image"), int(bool(image)),
                                 result.stdout)
                if image:
                    self.assertIn("Installing full image %s (" % image, result.stdout)
                if waits:
                    self.assertIn("Step %s is being phased: %d%% of hosts"
                                  % (waits, phases[waits.split()[-1]]), result.stdout)
                self.assertTrue(result.stdout.endswith(
                    "Up to date\nUpdate finished.  Current version is %s\n"
                    % (reached or "unknown")), result.stdout)
                self.assert_reached(host, reached)

    def test_a_hold_stops_an_image_as_it_stops_a_step(self):
        # (the host's revision, the revision it is held at, --reinstall, the
        # image it takes, the revision it reaches)
        cases = [
            ("0.9", "0.9", False, None, None),
            ("0.9", "1.2", False, "1.1", "1.2"),
            (None, "1.0", False, None, None),
            ("1.3", "1.3", True, None, "1.3"),
        ]
        for revision, held, reinstall, image, reached in cases:
            with self.subTest(host=revision, held=held, reinstall=reinstall):
                # The reinstall: a host that walked every step (owners kept).
                host = walked_to(self, "1.3").inst if reinstall else self.new_host(revision)
                before = data_tree(host)
                hold = uf.run_viewer(host, "--hold", held)
                self.assertEqual(hold.returncode, 0, hold.stdout + hold.stderr)
                if reinstall:
                    result = uf.run_viewer(host, "--reinstall", "file", self.repo.repo)
                else:
                    result = uf.run_updater(host, "file", self.repo.repo)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout.count("Installing full image"), int(bool(image)),
                                 result.stdout)
                if image:
                    self.assertIn("Installing full image %s (" % image, result.stdout)
                self.assertIn("held at %s since " % held, result.stdout)
                self.assertIn("; the steps after it are installed once it is released\n",
                              result.stdout)
                self.assertIn("Update finished.  Current version is %s\n"
                              % (reached or revision or "unknown"), result.stdout)
                if reached:
                    self.assert_reached(host, reached)
                else:
                    self.assertEqual(data_tree(host), before)
                # The look ahead lists the image that the hold keeps back.
                if not reinstall:
                    pending = uf.run_viewer(host, "--pending", "file", self.repo.repo)
                    self.assertIn("Held: held at %s since " % held, pending.stdout)

    def test_the_look_ahead_of_a_host_without_current_rev_lists_the_image_and_the_steps(self):
        host = self.new_host(None)
        pending = uf.run_viewer(host, "--pending", "file", self.repo.repo, env=phased_env(None))
        self.assertEqual(pending.returncode, 100, pending.stdout + pending.stderr)
        sizes = [self.size(name) for name in ("full-1.3.zip",)]
        self.assertEqual(pending.stdout, "Installed revision: none (no current.rev)\n"
                         "Pending: full image none -> 1.3  full-1.3.zip  %d bytes\n"
                         "1 step pending, %d bytes in total\n" % (sizes[0], sizes[0]))
        # Without the head's image: the older image and the steps after it.
        index = os.path.join(self.repo.repo, "update.rev")
        uf.write(index, "".join(line for line in uf.read(index).splitlines(True)
                                if not line.startswith("#full 1.3 ")))
        pending = uf.run_viewer(host, "--pending", "file", self.repo.repo, env=phased_env(None))
        sizes = [self.size(name) for name in ("full-1.1.zip", "update-1.2.zip", "update-1.3.zip")]
        self.assertEqual(pending.stdout, "Installed revision: none (no current.rev)\n"
                         "Pending: full image none -> 1.1  full-1.1.zip  %d bytes\n"
                         "Pending: 1.1 -> 1.2  update-1.2.zip  %d bytes\n"
                         "Pending: 1.2 -> 1.3  update-1.3.zip  %d bytes\n"
                         "3 steps pending, %d bytes in total\n" % (*sizes, sum(sizes)))
        self.assertEqual(pending.returncode, 100)
        self.assertFalse(os.path.exists(os.path.join(host, "current.rev")))
        self.assertEqual(data_tree(host), {})


class SignedAndServedImageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("full_image_served")
        cls.keys = os.path.join(cls.shared, "keys")
        os.makedirs(cls.keys)
        cls.public, cls.secret = make_key(cls.keys, "publisher")
        ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, "user", "password")
        cls.root = os.path.join(cls.shared, "root")
        os.makedirs(cls.root)
        cls.nginx = ws.Nginx(cls.shared, cls.root, ca, htpasswd, untrusted=False).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.shared)

    def served(self, name, installation):
        """Copies the repository of `installation` under /name, readable."""
        target = os.path.join(self.root, name)
        shutil.copytree(installation.repo, target)
        for top, dirs, names in os.walk(target):
            os.chmod(top, 0o755)
            for entry in names:
                os.chmod(os.path.join(top, entry), 0o644)
        return target

    def test_host_one_step_behind_fetches_only_that_step(self):
        walked = walked_to(self, "1.3")
        repo = Installation("1.3")
        self.addCleanup(repo.close)
        publish_image(self, walked_to(self, "1.1"), repo.repo, "1.1")
        publish_image(self, walked, repo.repo, "1.3")
        self.served("behind", repo)
        host = walked_to(self, "1.2")
        start = len(self.nginx.requests())
        result = uf.run_updater(host.inst, "http", HTTP_HOST, "behind")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn("full image", result.stdout)
        self.assertEqual([request[3] for request in self.nginx.requests()[start:]],
                         ["/behind/update.rev", "/behind/update-1.3.zip"])
        self.assertEqual(data_tree(host.inst), data_tree(walked.inst))

    def test_tampered_image_is_refused_with_nothing_changed(self):
        walked = walked_to(self, "1.3")
        repo = os.path.join(self.shared, "signed-source")
        os.makedirs(repo)
        publish_image(self, walked, repo, "1.3", "-e", "30")
        sign(repo, self.secret)
        target = os.path.join(self.root, "signed")
        shutil.copytree(repo, target)
        with open(os.path.join(target, "full-1.3.zip"), "r+b") as f:
            f.seek(64)
            byte = f.read(1)
            f.seek(64)
            f.write(bytes([byte[0] ^ 0x01]))
        for top, dirs, names in os.walk(target):
            os.chmod(top, 0o755)
            for entry in names:
                os.chmod(os.path.join(top, entry), 0o644)
        directory = ns.scratch_dir("full_image_signed")
        self.addCleanup(shutil.rmtree, directory, True)
        host = uf.make_installation(os.path.join(directory, "inst"), None,
                                    trusted_keys=(self.public,))
        before = tree(host)
        result = uf.run_updater(host, "http", HTTP_HOST, "signed")
        self.assertEqual(result.stdout, "Getting update index\nInstalling full image 1.3 (host "
                         "without current.rev)\nError: Update file full-1.3.zip does not match "
                         "its digest in update.rev\nUpdate failed.  Current version is unknown\n")
        # The run's scratch directory for the index awaiting verification.
        after = {path: entry for path, entry in tree(host).items()
                 if path.split("/")[0] not in ("tmp", ".scanner-update.lock")}
        self.assertEqual(after, before)
        # The genuine image, served, installs.
        shutil.copy(os.path.join(repo, "full-1.3.zip"), os.path.join(target, "full-1.3.zip"))
        result = uf.run_updater(host, "http", HTTP_HOST, "signed")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(data_tree(host), data_tree(walked.inst))


if __name__ == "__main__":
    unittest.main()
