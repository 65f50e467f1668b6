"""scanner-update-view --pending against a repository whose update.rev, or
in a signed installation whose update.rev.minisig, never ends: the look
ahead stops at the updater's cap for that file with the updater's message
and exit status 1, and leaves $TMPDIR as it found it; so it does when
SIGINT or SIGTERM ends it while the file arrives. The endless files are a
sparse file of a terabyte in a local repository and a scripted web peer (no
real server sends without end, nor stops half-way on request) on
127.0.15.14. Standard library only."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_servers as ws  # noqa: E402
from signing_fixtures import make_key  # noqa: E402
from update_fixtures import VIEWER, WITH_VIEWER, Scratch, run_updater, trust, write  # noqa: E402

INDEX_TEXT = "#expires 2999-01-01T00:00:00Z\n1.0 1.1 update-1.1.zip 100\n"
# Beyond the caps of both files (the index's is 16 MiB).
BEYOND_EVERY_CAP = 17 * 1024 * 1024
# What a held peer sends of each file before it falls silent, and the size
# of the partial file that shows it arriving: of the index more than a web
# fetch gathers before it writes; of the signature less than its cap, which
# the fetch holds back, so that the file is there but still empty.
BEFORE_THE_HOLD = {"update.rev": (2 * 1024 * 1024, 1), "update.rev.minisig": (60 * 1024, 0)}
WEB_WORDS = ["http", "%s:%d" % (ws.SCRIPTED_ADDRESS, ws.HTTP_PORT), "pub"]

# The endless file of an unsigned and of a signed installation, and the
# updater's error for it.
ENDLESS = {
    False: ("update.rev", "Could not retrieve the update database: file is larger than allowed"),
    True: ("update.rev.minisig", "Index signature update.rev.minisig is missing from the "
           "repository: file is larger than allowed"),
}


def web_answer(endless_name, body):
    """A scripted web peer's answer: `body` (bytes) and a hold for the
    endless file, the index for any other."""
    def answer(path):
        if path.endswith("/" + endless_name):
            return b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, True
        data = INDEX_TEXT.encode()
        return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data, False
    return answer


class PendingIndexCapTest(unittest.TestCase):
    maxDiff = None

    def installation(self, signed):
        """A scratch installation at 1.0 with the viewer, trusting a key when
        `signed`; its repository holds the index (and no signature)."""
        s = Scratch("1.0", WITH_VIEWER)
        self.addCleanup(s.close)
        write(os.path.join(s.repo, "update.rev"), INDEX_TEXT)
        if signed:
            public, _ = make_key(s.root, "publisher")
            trust(s.inst, public)
        self.tmpdir = tempfile.mkdtemp(dir=s.root)
        return s

    def start_pending(self, s, words):
        return subprocess.Popen([s.path(VIEWER), "--pending", *words],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=self.tmpdir))

    def pending(self, s, words):
        run = self.start_pending(s, words)
        output, errors = run.communicate(timeout=120)
        return run.returncode, output, errors

    def updater_error(self, s, words):
        output = run_updater(s.inst, *words).stdout
        errors = [line for line in output.splitlines() if line.startswith("Error: ")]
        self.assertEqual(len(errors), 1, output)
        return errors[0]

    def test_an_endless_file_stops_at_its_cap(self):
        for signed, (name, message) in ENDLESS.items():
            with self.subTest("local directory", signed=signed):
                s = self.installation(signed)
                with open(os.path.join(s.repo, name), "ab") as f:
                    f.truncate(1 << 40)
                words = ["file", s.repo]
                self.assertEqual(self.pending(s, words), (1, "Error: %s\n" % message, ""))
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(self.updater_error(s, words), "Error: " + message)
            with self.subTest("web peer", signed=signed):
                s = self.installation(signed)
                with ws.ScriptedWebPeer(web_answer(name, b"x" * BEYOND_EVERY_CAP)) as peer:
                    result = self.pending(s, WEB_WORDS)
                self.assertEqual(result, (1, "Error: %s\n" % message, ""))
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(peer.paths[-1], "/pub/" + name)

    def partial_file_size(self, name):
        """The size of the file `name` in the look ahead's scratch directory
        under TMPDIR, or -1 while there is none."""
        for scratch in os.listdir(self.tmpdir):
            try:
                return os.path.getsize(os.path.join(self.tmpdir, scratch, name))
            except OSError:
                pass
        return -1

    def test_a_signal_while_the_file_arrives_leaves_tmpdir_clean(self):
        for signed, (name, _) in ENDLESS.items():
            for signal_number in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signed=signed, signal=signal_number.name):
                    s = self.installation(signed)
                    sent, seen = BEFORE_THE_HOLD[name]
                    with ws.ScriptedWebPeer(web_answer(name, b"x" * sent)):
                        run = self.start_pending(s, WEB_WORDS)
                        try:
                            deadline = time.monotonic() + 60
                            while (self.partial_file_size(name) < seen and run.poll() is None
                                   and time.monotonic() < deadline):
                                time.sleep(0.05)
                            self.assertGreaterEqual(self.partial_file_size(name), seen,
                                                    "the file was not seen arriving")
                            run.send_signal(signal_number)
                        finally:
                            output, errors = run.communicate(timeout=60)
                    self.assertEqual((run.returncode, output, errors), (-signal_number, "", ""))
                    self.assertEqual(os.listdir(self.tmpdir), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
