"""Signed repositories end to end: repositories built with make-update and
signed with the real minisign (keys made with minisign -G -W in the scratch
directory), served from a local directory and from vsftpd, installed and
retrieved by the built updater of an installation that holds trusted-keys/.
Every attack is performed against the updater and must leave the
installation exactly as it was."""

import datetime
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
from attack_fixtures import tree_state  # noqa: E402
from signing_fixtures import edit_index, key_id, make_key, sign  # noqa: E402
from update_fixtures import build_tool, read, scratch_for, trust, write  # noqa: E402

STEPS = (("3.0", "3.1"), ("3.1", "3.2"), ("3.2", "3.3"))
FAILED_AT_30 = "Update failed.  Current version is 3.0"
PAST = "2020-01-01T00:00:00Z"


class Vsftpd(ns.Vsftpd):
    """vsftpd on this test's own loopback address."""
    address = "127.0.10.2"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state(installation):
    """The installation's tree, less what every run leaves whatever happens:
    the lock file and the empty temporary directories (no file may remain in
    them)."""
    found = tree_state(installation)
    for name in list(found):
        if name == ".scanner-update.lock" or (name.split("/")[0] == "tmp"
                                             and not found[name][0].startswith("file ")):
            del found[name]
    return found


class SignedRepositoryTest(unittest.TestCase):
    def setUp(self):
        self.s = scratch_for(self, "3.0")
        os.chmod(self.s.root, 0o755)
        self.keys = os.path.join(self.s.root, "keys")
        os.makedirs(self.keys)
        self.public, self.secret = make_key(self.keys, "publisher")
        self.build_repository(self.s)
        trust(self.s.inst, self.public)

    def build_repository(self, s, extra_files=None):
        """Three steps; the first archive is the largest, so that another
        step's archive put in its place is caught by its digest."""
        for number, (start, end) in enumerate(STEPS):
            files = {"plugins/step-%s.txt" % end: ("reached %s\n" % end * (300 - 100 * number),
                                                   0o644, (0, 0))}
            if number == 0:
                files.update(extra_files or {})
            s.add_step(start, end, files=files, archive="u%s.zip" % end.replace(".", ""),
                       options=["-e", "30"])
        sign(s.repo, self.secret)
        for top, dirs, names in os.walk(s.repo):
            os.chmod(top, 0o755)
            for name in names:
                os.chmod(os.path.join(top, name), 0o644)

    def check_installed_to_33(self, s, status, output, errors=""):
        self.assertEqual(status, 0, output)
        self.assertIn("3.1 installed\n", output)
        self.assertTrue(output.endswith("Up to date\nUpdate finished.  Current version is 3.3\n"),
                        output)
        self.assertEqual(read(s.path("current.rev")), "3.3\n")
        self.assertEqual(read(s.path("plugins/step-3.3.txt")), "reached 3.3\n" * 100)
        self.assertEqual(read(s.path("update.rev")), read(os.path.join(s.repo, "update.rev")))
        self.assertEqual(read(s.path("update.rev.minisig")),
                         read(os.path.join(s.repo, "update.rev.minisig")))

    # --- What the publisher makes -------------------------------------------

    def test_make_update_writes_digests_and_expiry_and_checks_the_repository(self):
        lines = read(os.path.join(self.s.repo, "update.rev")).splitlines()
        self.assertTrue(lines[0].startswith("#expires 20"), lines)
        self.assertEqual(len(lines), 4)
        for line, (start, end) in zip(lines[1:], STEPS):
            archive = os.path.join(self.s.repo, "u%s.zip" % end.replace(".", ""))
            self.assertEqual(line.split(), [start, end, os.path.basename(archive),
                                            str(os.path.getsize(archive)), sha256(archive)])
        check = subprocess.run([build_tool("make-update"), "-c", self.s.repo, self.public],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_expiry_is_refreshed_alone_or_by_default_in_a_signed_repository(self):
        repo = self.s.repo
        index = os.path.join(repo, "update.rev")

        def expires():
            found = [l.split()[1] for l in read(index).splitlines() if l.startswith("#expires")]
            self.assertEqual(len(found), 1, read(index))
            return datetime.datetime.strptime(found[0], "%Y-%m-%dT%H:%M:%SZ").replace(
                tzinfo=datetime.timezone.utc)

        def days_left():
            now = datetime.datetime.now(datetime.timezone.utc)
            return round((expires() - now).total_seconds() / 86400)

        steps_before = read(index).splitlines()[1:]
        result = subprocess.run([build_tool("make-update"), "-e", "7", repo],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(days_left(), 7)
        self.assertEqual(read(index).splitlines()[1:], steps_before)
        self.assertIn("sign it again", result.stdout)

        # A step added to a signed repository without -e: 30 days again.
        self.s.add_step("3.3", "3.4", files={"x": ("x\n", 0o644, (0, 0))})
        self.assertEqual(days_left(), 30)
        self.assertEqual(read(index).splitlines()[1:-1], steps_before)

        # An unsigned repository without an expiry gets none.
        plain = scratch_for(self, "3.0")
        plain.add_step("3.0", "3.1", files={"x": ("x\n", 0o644, (0, 0))})
        self.assertNotIn("#expires", read(os.path.join(plain.repo, "update.rev")))

    def test_check_mode_names_every_fault(self):
        repo = self.s.repo
        with open(os.path.join(repo, "u32.zip"), "ab") as f:
            f.write(b"appended")
        os.remove(os.path.join(repo, "u33.zip"))
        edit_index(repo, lambda lines: [l.replace("#expires 2", "#expires 1", 1) for l in lines]
                   + ["3.3 3.1 ../loop.zip 5"])
        other_public, _ = make_key(self.keys, "other")
        check = subprocess.run([build_tool("make-update"), "-c", repo, other_public],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 1)
        for fault in ("u32.zip: %d bytes, the index says" % os.path.getsize(
                          os.path.join(repo, "u32.zip")),
                      "u33.zip: missing or unreadable",
                      "the steps loop back to revision",
                      "unsafe archive name ../loop.zip",
                      "has no archive digest",
                      "expired at 1",
                      "which is not trusted"):
            self.assertIn(fault, check.stderr)

    # --- Installing -----------------------------------------------------------

    def test_signed_three_steps_install_with_either_signature_algorithm(self):
        for legacy in (False, True):
            with self.subTest(legacy=legacy):
                s = scratch_for(self, "3.0")
                self.build_repository(s)
                sign(s.repo, self.secret, legacy=legacy)
                algorithm = read(os.path.join(s.repo, "update.rev.minisig")).splitlines()[1][:2]
                self.assertEqual(algorithm, "RW" if legacy else "RU")  # base64 "Ed" / "ED"
                trust(s.inst, self.public)
                self.check_installed_to_33(s, *s.run())

    def attack_cases(self):
        """name: (how the repository is spoiled, the error message)."""
        repo = self.s.repo
        untrusted_public, untrusted_secret = make_key(self.keys, "untrusted")
        size_31 = os.path.getsize(os.path.join(repo, "u31.zip"))

        def change_index(s):
            edit_index(s.repo, lambda lines: [l.replace(" 3.1 u31.zip", " 3.1 u32.zip")
                                              for l in lines])

        def untrusted_key(s):
            sign(s.repo, untrusted_secret)

        def signature_missing(s):
            os.remove(os.path.join(s.repo, "update.rev.minisig"))

        def trusted_comment_altered(s):
            path = os.path.join(s.repo, "update.rev.minisig")
            lines = read(path).splitlines()
            lines[2] = lines[2].replace("timestamp:", "timestamp:1")
            write(path, "\n".join(lines) + "\n")

        def mix_and_match(s):
            shutil.copy(os.path.join(s.repo, "u32.zip"), os.path.join(s.repo, "u31.zip"))

        def appended(s):
            with open(os.path.join(s.repo, "u31.zip"), "ab") as f:
                f.write(b"PK" * 50)

        def endless(s):
            # The directory source takes regular files only (no link to
            # /dev/zero): a sparse file far beyond the signed size stands in.
            with open(os.path.join(s.repo, "u31.zip"), "r+b") as f:
                f.truncate(1 << 40)

        def expired(s):
            edit_index(s.repo, lambda lines: ["#expires " + PAST] + lines[1:])
            sign(s.repo, self.secret)

        def no_expiry(s):
            edit_index(s.repo, lambda lines: lines[1:])
            sign(s.repo, self.secret)

        def step_without_digest(s):
            edit_index(s.repo, lambda lines: [" ".join(l.split()[:4]) if l.startswith("3.0 ")
                                              else l for l in lines])
            sign(s.repo, self.secret)

        return {
            "index changed after signing": (
                change_index, "Index signature update.rev.minisig is not valid for update.rev"),
            "signature by an untrusted key": (
                untrusted_key, "Index signature update.rev.minisig was made by key %s, which is "
                "not trusted" % key_id(untrusted_public)),
            "signature file missing": (
                signature_missing, "Index signature update.rev.minisig is missing from the "
                "repository: "),
            "trusted comment altered": (
                trusted_comment_altered, "Index signature update.rev.minisig has a trusted "
                "comment that was altered after signing"),
            "archive of another signed step": (
                mix_and_match, "Update file u31.zip does not match its digest in update.rev"),
            "archive with bytes appended": (
                appended, "Update file u31.zip is larger than its signed size of %d bytes"
                % size_31),
            "endless archive": (
                endless, "Update file u31.zip is larger than its signed size of %d bytes"
                % size_31),
            "expired index": (expired, "Update index update.rev expired at " + PAST),
            "signed index without #expires": (
                no_expiry, "Signed update index update.rev has no #expires line"),
            "step without digest": (
                step_without_digest,
                "Step 3.0 -> 3.1 of the signed update index has no archive digest"),
        }

    def attack(self, name, spoil, message, run):
        """Spoils a fresh copy of the repository, runs, and checks that the
        run was refused with `message` and changed nothing."""
        s = scratch_for(self, "3.0")
        os.chmod(s.root, 0o755)
        shutil.rmtree(s.repo)
        shutil.copytree(self.s.repo, s.repo, symlinks=True)
        trust(s.inst, self.public)
        # What a previous verified run left: it must stay as it is.
        write(s.path("update.rev"), "# the previous index\n")
        write(s.path("update.rev.minisig"), "the previous signature\n")
        spoil(s)
        before = state(s.inst)
        status, output = run(s)
        self.assertEqual(status, 0, output)
        lines = output.splitlines()
        # One error, the refusal; a message ending in ": " goes on with the
        # source's own reason.
        errors = [line for line in lines if line.startswith("Error: ")]
        self.assertEqual(len(errors), 1, output)
        if message.endswith(": "):
            self.assertTrue(errors[0].startswith("Error: " + message), output)
        else:
            self.assertEqual(errors[0], "Error: " + message)
        self.assertEqual(lines[-1], FAILED_AT_30, output)
        self.assertEqual(state(s.inst), before, name)
        self.assertEqual(read(s.path("current.rev")), "3.0\n")
        self.assertEqual(read(s.path("update.rev")), "# the previous index\n")

    def test_every_attack_from_a_local_directory_is_refused_and_changes_nothing(self):
        for name, (spoil, message) in self.attack_cases().items():
            with self.subTest(attack=name):
                self.attack(name, spoil, message, lambda s: ns.run_updater(s.inst, "file", s.repo))

    def test_every_attack_through_vsftpd_is_refused_and_changes_nothing(self):
        cases = self.attack_cases()
        # The endless stream is the local directory's (a sparse repository
        # file of a terabyte).
        del cases["endless archive"]
        for name, (spoil, message) in cases.items():
            with self.subTest(attack=name):
                ftp_root = os.path.join(self.s.root, "ftproot-" + name.replace(" ", "-"))
                os.makedirs(ftp_root)
                os.chmod(ftp_root, 0o755)

                def run(s):
                    shutil.move(s.repo, os.path.join(ftp_root, "pub"))
                    with Vsftpd(self.s.root, ftp_root):
                        return ns.run_updater(s.inst, "ftp", Vsftpd.address, "pub")
                self.attack(name, spoil, message, run)

    def test_signed_install_through_vsftpd(self):
        ftp_root = os.path.join(self.s.root, "ftproot")
        os.makedirs(ftp_root)
        os.chmod(ftp_root, 0o755)
        shutil.copytree(self.s.repo, os.path.join(ftp_root, "pub"))
        with Vsftpd(self.s.root, ftp_root):
            status, output = ns.run_updater(self.s.inst, "ftp", Vsftpd.address, "pub")
        self.assertEqual(status, 0, output)
        self.check_installed_to_33(self.s, status, output)

    def test_malformed_or_unreadable_trusted_key_is_an_error_not_skipped(self):
        for name, text in (("broken.pub", "untrusted comment: x\nnot a key\n"),
                           ("empty.pub", "")):
            with self.subTest(key=name):
                s = scratch_for(self, "3.0")
                shutil.rmtree(s.repo)
                shutil.copytree(self.s.repo, s.repo)
                trust(s.inst, self.public)
                write(s.path("trusted-keys/" + name), text)
                before = state(s.inst)
                status, output, _ = s.run()
                self.assertIn("Error: Trusted key trusted-keys/%s is not a minisign key: "
                              % name, output)
                self.assertEqual(output.splitlines()[-1], FAILED_AT_30)
                self.assertEqual(state(s.inst), before)

    # --- Keys delivered by updates, unsigned installations, mirrors -----------

    def test_a_key_delivered_by_a_signed_update_is_trusted_on_the_next_run(self):
        s = scratch_for(self, "3.0")
        new_public, new_secret = make_key(self.keys, "next")
        s.add_step("3.0", "3.1", files={"trusted-keys/next.pub": (read(new_public), 0o644,
                                                                  (0, 0))},
                   archive="u31.zip", options=["-e", "30"])
        sign(s.repo, self.secret)
        trust(s.inst, self.public)
        status, output, _ = s.run()
        self.assertTrue(output.endswith("Update finished.  Current version is 3.1\n"), output)
        self.assertEqual(read(s.path("trusted-keys/next.pub")), read(new_public))

        # The publisher now signs with the new key only.
        s.add_step("3.1", "3.2", files={"plugins/x": ("x\n", 0o644, (0, 0))}, archive="u32.zip")
        sign(s.repo, new_secret)
        status, output, _ = s.run()
        self.assertTrue(output.endswith("Update finished.  Current version is 3.2\n"), output)

        # Without the delivered key the same index is not trusted.
        os.remove(s.path("trusted-keys/next.pub"))
        write(s.path("current.rev"), "3.1\n")
        status, output, _ = s.run()
        self.assertIn("Error: Index signature update.rev.minisig was made by key %s, which is "
                      "not trusted" % key_id(new_public), output)

    def test_unsigned_installation_ignores_signatures_but_checks_digests(self):
        s = scratch_for(self, "3.0")
        shutil.rmtree(s.repo)
        shutil.copytree(self.s.repo, s.repo)
        status, output, _ = s.run()
        self.assertTrue(output.endswith("Update finished.  Current version is 3.3\n"), output)
        self.assertFalse(os.path.exists(s.path("update.rev.minisig")))

        # An index with digests: a swapped archive is refused even unsigned.
        write(s.path("current.rev"), "3.0\n")
        shutil.copy(os.path.join(s.repo, "u32.zip"), os.path.join(s.repo, "u31.zip"))
        status, output, _ = s.run()
        self.assertEqual(output.splitlines()[-2:], [
            "Error: Update file u31.zip does not match its digest in update.rev", FAILED_AT_30])
        self.assertEqual(os.listdir(s.path("tmp/3.1")), [])

    def test_retrieved_mirror_is_verified_again_downstream(self):
        mirror = os.path.join(self.s.root, "mirror")
        status, output, _ = self.s.run("-r", mirror)
        self.assertEqual(status, 0, output)
        self.assertTrue(output.endswith("3.3 retrieved\nAll files retrieved\n"), output)
        self.assertEqual(sorted(os.listdir(mirror)), ["u31.zip", "u32.zip", "u33.zip",
                                                      "update.rev", "update.rev.minisig"])
        self.assertEqual(read(self.s.path("current.rev")), "3.0\n")

        downstream = scratch_for(self, "3.0")
        trust(downstream.inst, self.public)
        status, output, _ = downstream.run_words("file", mirror)
        self.assertEqual(status, 0, output)
        self.assertTrue(output.endswith("Update finished.  Current version is 3.3\n"), output)

        # A mirror whose index was changed is refused downstream, and a
        # retrieve-only run from it saves nothing of it.
        edit_index(mirror, lambda lines: lines + ["# changed"])
        again = scratch_for(self, "3.0")
        trust(again.inst, self.public)
        target = os.path.join(again.root, "second-mirror")
        status, output, _ = again.run_words("-r", target, "file", mirror)
        self.assertIn("Error: Index signature update.rev.minisig is not valid for update.rev",
                      output)
        self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    unittest.main()
