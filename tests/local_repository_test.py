"""Retrieve-only runs (-r) from a local ("file") repository and the signature
listing (-s) of what they saved, run through the built updater. Archives here
are plain byte files: neither mode opens them."""

import fcntl
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_fixtures import listing, read, scratch_for, write  # noqa: E402

EMPTY_INPUT_MD5 = "D41D8CD98F00B204E9800998ECF8427E"

# Three pending steps from 3.0: one with the right size, one without a size,
# one empty archive whose index size is wrong.
ARCHIVES = {"u31.zip": "archive 3.1", "u32.zip": "the archive of 3.2", "u33.zip": ""}
INDEX = ("# the test repository\n"
         "3.0 3.1 u31.zip 11\n"
         "\n"
         "3.1 3.2 u32.zip\n"
         "3.2 3.3 u33.zip 12\n")

RETRIEVED = ("Getting update index\n"
             "3.1 retrieved\n"
             "Warning: got 18 bytes, expected 0\n"
             "3.2 retrieved\n"
             "Warning: got 0 bytes, expected 12\n"
             "3.3 retrieved\n"
             "All files retrieved\n")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest().upper()


def signature(name, text):
    return "%s  %s\n" % (md5(text), name)


LISTED = (signature("u31.zip", ARCHIVES["u31.zip"])
          + "Warning: file is 18 bytes, expected 0\n"
          + signature("u32.zip", ARCHIVES["u32.zip"])
          + "Warning: file is 0 bytes, expected 12\n"
          + EMPTY_INPUT_MD5 + "  u33.zip\n"
          + "Checksums generated for all files\n")


def fill_repository(directory, index, archives):
    write(os.path.join(directory, "update.rev"), index)
    for name, text in archives.items():
        write(os.path.join(directory, name), text)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class LocalRepositoryTest(unittest.TestCase):
    def setUp(self):
        self.s = self.scratch()
        # Neither the target directory nor its parents exist yet.
        self.target = self.target_of(self.s)

    def scratch(self):
        s = scratch_for(self, "3.0")
        return s

    @staticmethod
    def target_of(s):
        return os.path.join(s.root, "out", "a", "b")

    def retrieve(self, s=None, target=None):
        s = s or self.s
        return s.run("-r", target or self.target_of(s))

    def signatures(self, s=None, directory=None):
        s = s or self.s
        return s.run_words("-s", directory or self.target_of(s))

    def retrieved(self):
        fill_repository(self.s.repo, INDEX, ARCHIVES)
        status, output, errors = self.retrieve()
        self.assertEqual((status, output, errors), (0, RETRIEVED, ""))

    def test_three_pending_steps_retrieved_then_listed(self):
        self.retrieved()
        s = self.s
        self.assertEqual(listing(self.target), sorted(["update.rev", *ARCHIVES]))
        self.assertEqual(read(os.path.join(self.target, "update.rev")), INDEX)
        for name, text in ARCHIVES.items():
            path = os.path.join(self.target, name)
            self.assertEqual(read(path), text)
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o655 & ~current_umask())
        # The installation keeps the fetched index and nothing else new.
        self.assertEqual(read(s.path("update.rev")), INDEX)
        self.assertEqual(read(s.path("current.rev")), "3.0\n")
        self.assertEqual(listing(s.inst), [".scanner-update.lock", "add_db", "current.rev",
                                           "scanner-update", "update.rev"])

        before = (listing(s.root), read(os.path.join(self.target, "update.rev")))
        self.assertEqual(self.signatures(), (0, LISTED, ""))
        self.assertEqual((listing(s.root), read(os.path.join(self.target, "update.rev"))),
                         before)

    def test_signature_walk_starts_at_the_revision_installed_now(self):
        self.retrieved()
        write(self.s.path("current.rev"), "3.1\n")
        status, output, _ = self.signatures()
        self.assertEqual(output, LISTED[LISTED.index("Warning: file is 18 bytes"):])

    def test_signature_listing_stops_where_the_directory_falls_short(self):
        cases = {
            "archive missing": (lambda target: os.remove(os.path.join(target, "u32.zip")),
                                signature("u31.zip", ARCHIVES["u31.zip"])
                                + "Error: Can't open update file u32.zip\n"),
            "no index": (lambda target: os.remove(os.path.join(target, "update.rev")),
                         "Error: Could not find next revision\n"),
            "directory missing": (lambda target: os.rename(target, target + ".gone"),
                                  "Error: Could not access directory: %s\n" % self.target),
        }
        self.retrieved()
        for what, (spoil, expected) in cases.items():
            with self.subTest(what=what):
                spoil(self.target)
                self.assertEqual(self.signatures(), (0, expected, ""))
                self.retrieve()

    def test_up_to_date_still_saves_the_index(self):
        fill_repository(self.s.repo, INDEX, ARCHIVES)
        write(self.s.path("current.rev"), "3.3\n")
        status, output, _ = self.retrieve()
        self.assertEqual((status, output),
                         (0, "Getting update index\nError: No new updates to retrieve\n"))
        self.assertEqual(listing(self.target), ["update.rev"])
        self.assertEqual(read(os.path.join(self.target, "update.rev")), INDEX)
        self.assertEqual(self.signatures(), (0, "Error: No files to signature\n", ""))

    def test_sub_directory_names_stay_below_the_target(self):
        fill_repository(self.s.repo, "3.0 3.1 pkg/u31.zip 3\n", {"pkg/u31.zip": "abc"})
        os.makedirs(os.path.join(self.target, "pkg"))
        status, output, _ = self.retrieve()
        self.assertEqual(output, "Getting update index\n3.1 retrieved\nAll files retrieved\n")
        self.assertEqual(read(os.path.join(self.target, "pkg", "u31.zip")), "abc")
        self.assertEqual(self.signatures(),
                         (0, signature("pkg/u31.zip", "abc")
                          + "Checksums generated for all files\n", ""))

    def test_directory_source_failures_as_the_runs_word_them(self):
        step = "3.0 3.1 u31.zip 3\n"

        def missing_repository(s):
            return ("file", os.path.join(s.root, "no-such-repo")), None

        def long_repository_path(s):
            path = os.path.join(s.root, "r" * 500)[:500]
            return ("file", path), None

        def long_archive_name(s):
            repo = os.path.join(s.root, *["d" * 100] * 3)
            name = "n" * 200
            fill_repository(repo, "3.0 3.1 %s 3\n" % name, {name: "abc"})
            return ("file", repo), None

        def missing_archive(s):
            os.remove(os.path.join(s.repo, "u31.zip"))

        def archive_is_a_directory(s):
            os.remove(os.path.join(s.repo, "u31.zip"))
            os.makedirs(os.path.join(s.repo, "u31.zip"))

        def sub_directory_missing_in_target(s):
            fill_repository(s.repo, "3.0 3.1 pkg/u31.zip 3\n", {"pkg/u31.zip": "abc"})

        def repository_is_the_installation(s):
            fill_repository(s.inst, step, {"u31.zip": "abc"})
            return ("file", s.inst), None

        def target_is_the_repository(s):
            return ("file", s.repo), s.repo

        database = "Getting update index\nError: Could not retrieve the update database: %s\n"
        archive = "Getting update index\nError: Couldn't get update file %s: %s\n"
        cases = {
            "missing repository": (missing_repository, database % "can't open file"),
            "long repository path": (long_repository_path, database % "filename is too long"),
            "long archive name": (long_archive_name,
                                  archive % ("n" * 200, "filename is too long")),
            "missing archive": (missing_archive, archive % ("u31.zip", "can't open file")),
            "archive is a directory": (archive_is_a_directory,
                                       archive % ("u31.zip", "error transfering file")),
            "sub-directory missing in target": (sub_directory_missing_in_target,
                                                archive % ("pkg/u31.zip", "can't create file")),
            "repository is the installation": (repository_is_the_installation,
                                               database % "repository file is the target"),
            "target is the repository": (target_is_the_repository,
                                         archive % ("u31.zip", "repository file is the target")),
        }
        for what, (prepare, expected) in cases.items():
            with self.subTest(what=what):
                s = self.scratch()
                fill_repository(s.repo, step, {"u31.zip": "abc"})
                source, target = prepare(s) or (("file", s.repo), None)
                target = target or self.target_of(s)
                status, output, _ = s.run_words("-r", target, *source)
                self.assertEqual((status, output), (0, expected))
                self.assertEqual(read(s.path("current.rev")), "3.0\n")
                if what == "archive is a directory":
                    # The copy had begun: the local file holds what was written.
                    self.assertEqual(read(os.path.join(target, "u31.zip")), "")
                elif what == "repository is the installation":
                    self.assertEqual(read(s.path("update.rev")), step)
                    self.assertFalse(os.path.exists(target))
                elif what == "target is the repository":
                    # Refused before anything was cut short.
                    self.assertEqual(read(os.path.join(s.repo, "u31.zip")), "abc")
                    self.assertEqual(read(os.path.join(s.repo, "update.rev")), step)
                elif "update database" in expected:
                    self.assertFalse(os.path.exists(target))
                else:
                    self.assertEqual(listing(target), ["update.rev"])

    def test_unsafe_index_lines_are_refused(self):
        unsafe = ["3.0\n", "3.0 3.1\n", "3.0 .. u31.zip 3\n", "3.0 . u31.zip 3\n",
                  "3.0 a/3.1 u31.zip 3\n", "3.0 3.1 ../escaped.zip 3\n",
                  "3.0 3.1 pkg/../../escaped.zip 3\n", "3.0 3.1 pkg/..\n",
                  "3.0 3.1 /%s 3\n"]
        for line in unsafe:
            with self.subTest(line=line):
                s = self.scratch()
                target = self.target_of(s)
                line = line.replace("/%s", os.path.join(s.root, "escaped.zip"))
                fill_repository(s.repo, "# unsafe\n" + line, {"u31.zip": "abc",
                                                              "pkg/keep": "keep"})
                # What each line points at exists, so only the refusal keeps
                # the runs from reading or writing it.
                write(os.path.join(s.root, "escaped.zip"), "outside")
                os.makedirs(os.path.join(target, "pkg"))
                before = listing(s.root)

                status, output, _ = self.retrieve(s)
                self.assertEqual((status, output),
                                 (0, "Getting update index\nError: Could not find next revision\n"))
                self.assertEqual(sorted(set(listing(s.root)) - set(before)),
                                 ["inst/.scanner-update.lock", "inst/update.rev",
                                  "out/a/b/update.rev"])
                self.assertEqual(read(os.path.join(s.root, "escaped.zip")), "outside")
                self.assertEqual(self.signatures(s),
                                 (0, "Error: Could not find next revision\n", ""))

    def test_looping_index_is_stopped(self):
        cases = {
            "back to the installed revision": (
                "3.0 3.1 u31.zip 3\n3.1 3.0 u30.zip 3\n", ["u31.zip"], "3.0"),
            "back to a later revision": (
                "3.0 3.1 u31.zip 3\n3.1 3.2 u32.zip 3\n3.2 3.1 u31.zip 3\n",
                ["u31.zip", "u32.zip"], "3.1"),
            "onto itself": ("3.0 3.0 u30.zip 3\n", [], "3.0"),
        }
        archives = {"u30.zip": "abc", "u31.zip": "def", "u32.zip": "ghi"}
        for what, (index, fetched, loop) in cases.items():
            with self.subTest(what=what):
                s = self.scratch()
                target = self.target_of(s)
                fill_repository(s.repo, index, archives)
                status, output, _ = self.retrieve(s)
                self.assertEqual(output, "Getting update index\n"
                                 + "".join("3.%s retrieved\n" % name[2] for name in fetched)
                                 + "Error: Update index loops back to revision %s\n" % loop)
                self.assertEqual(listing(target), sorted(["update.rev", *fetched]))
                self.assertEqual(self.signatures(s), (
                    0, "".join(signature(name, archives[name]) for name in fetched)
                    + "Error: Update index loops back to revision %s\n" % loop, ""))

    def test_a_second_run_waits_for_nothing_and_touches_nothing(self):
        s = self.s
        fill_repository(s.repo, INDEX, ARCHIVES)
        fill_repository(self.target, "3.0 3.1 u31.zip 3\n", {"u31.zip": "abc"})
        listed = signature("u31.zip", "abc") + "Checksums generated for all files\n"
        with open(s.path(".scanner-update.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            before = listing(s.root)
            self.assertEqual(self.retrieve(),
                             (1, "Error: Another update is running\n", ""))
            self.assertEqual(listing(s.root), before)
            self.assertEqual(read(os.path.join(self.target, "update.rev")),
                             "3.0 3.1 u31.zip 3\n")
            # The signature listing takes no lock.
            self.assertEqual(self.signatures(), (0, listed, ""))
        # The lock is the holder's only as long as it lives.
        self.assertEqual(self.retrieve(), (0, RETRIEVED, ""))


if __name__ == "__main__":
    unittest.main()
