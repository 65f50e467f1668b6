"""The bash completions the package installs for scanner-update-view and
make-update: each is sourced in a plain bash (without the bash-completion
package's helpers), its function called with COMP_WORDS and COMP_CWORD as
bash sets them, and COMPREPLY compared. The options offered are those the
programs' --help lists, and the viewer's repository kinds those of its
usage, so that a new option or kind cannot be left out."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_helpers as vh  # noqa: E402
from update_fixtures import RUN_TIMEOUT, VIEWER, build_tool  # noqa: E402

COMPLETIONS = os.path.join(vh.SOURCE_DIR, "packaging", "bash-completion")


def complete(command, words, directory):
    """COMPREPLY, sorted, for the command line `words` (the last one the word
    being completed) after sourcing the completion of `command`, in
    `directory`."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
              'fn=$(complete -p "${COMP_WORDS[0]}" | sed -E "s/.* -F ([^ ]+) .*/\\1/"); '
              '"$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" '
              '"${COMP_WORDS[COMP_CWORD-1]}"; printf "%s\\n" "${COMPREPLY[@]}"')
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash",
                             os.path.join(COMPLETIONS, command), command, *words],
                            capture_output=True, text=True, cwd=directory, timeout=RUN_TIMEOUT)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return sorted(line for line in result.stdout.splitlines() if line)


def help_options(program):
    """The options a program's --help lists, one a line ("  -x ARG  what")."""
    shown = subprocess.run([program, "--help"], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
    assert shown.returncode == 0, shown.stderr
    return shown.stdout, sorted(set(re.findall(r"(?m)^  (--?[A-Za-z][-A-Za-z]*)\b",
                                               shown.stdout)))


class BashCompletionTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="scanner-update-completion.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        for directory in ("pub", "plugins"):
            os.makedirs(os.path.join(self.work, directory))
        for name in ("mirrors.list", "db.vdb", "key.pub", "notes"):
            with open(os.path.join(self.work, name), "w"):
                pass

    def test_the_viewer(self):
        text, options = help_options(build_tool(VIEWER))
        kinds = sorted(re.findall(r"(?m)^    ([a-z][-a-z]*) ", text))
        self.assertIn("mirrors", kinds)
        cases = [
            # (words, what is offered)
            (["-"], options),
            (["--p"], ["--password-file", "--pending", "--prune"]),
            ([""], kinds),
            (["ft"], ["ftp", "ftp-socks", "ftp-wwwproxy"]),
            # After the viewer's options, an option's argument included.
            (["--quiet", "--keep-backups", "3", "mi"], ["mirrors"]),
            (["--keep-backups", ""], []),
            (["--log", "mi"], ["mirrors.list"]),
            (["--", "h"], ["http", "https"]),
            (["--", "-"], []),
            # A kind's words: a directory for file, a list for mirrors.
            (["file", "p"], ["plugins", "pub"]),
            (["--pending", "mirrors", "m"], ["mirrors.list"]),
            (["ftp", ""], []),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(VIEWER, words, self.work), sorted(offered))

    def test_make_update(self):
        _, options = help_options(build_tool("make-update"))
        self.assertIn("--trim", options)
        cases = [
            (["-"], options),
            (["--t"], ["--trim"]),
            (["-d", ""], ["db.vdb", "plugins", "pub"]),
            (["-n", "n"], ["notes"]),
            (["-e", ""], []),
            (["-c", "pub", "k"], ["key.pub"]),
            (["-k", "p"], ["plugins", "pub"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(complete("make-update", words, self.work), sorted(offered))


if __name__ == "__main__":
    unittest.main(verbosity=2)
