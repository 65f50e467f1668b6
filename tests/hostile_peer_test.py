"""Attacks by a hostile FTP server or WWW proxy, and by a decompression bomb,
performed against the built updater: each run must end with the operation's
error, the installed revision unchanged and nothing written beyond what a
failed run always writes. The peers are scripted (no real server sends an
endless reply) and run as threads of this process on 127.0.11.40-42.
Standard library only."""

import os
import re
import socket
import struct
import sys
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_fixtures import tree_state  # noqa: E402
from update_fixtures import read, scratch_for, write  # noqa: E402

FAILED_AT_30 = "Update failed.  Current version is 3.0"
# What every run writes into the installation, whatever the repository.
RUN_LOCK = ".scanner-update.lock"
# Far beyond every cap of the updater; a peer stops there, so a run that
# does not stop reading still ends, and the test fails as no hang-up came.
PEER_LIMIT = 64 * 1024 * 1024


class ScriptedPeer:
    """A TCP listener whose connections are served, one after another, by
    `serve(connection)` in a thread; stop() closes it and joins the thread."""

    def __init__(self, address, port, serve):
        self.listener = socket.create_server((address, port))
        self.serve = serve
        self.connections = 0
        self.hang_ups = 0  # connections the updater closed while being sent to
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def accept_loop(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # closed by stop()
            self.connections += 1
            with connection:
                try:
                    self.serve(connection)
                except OSError:
                    self.hang_ups += 1  # the updater gave up: what the test expects

    def stop(self):
        """Stops accepting and waits for the connection being served."""
        if self.listener.fileno() < 0:
            return
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=60)


def send_endless(connection, head, line):
    """Sends head, then line again and again until the updater hangs up or
    PEER_LIMIT bytes have gone."""
    connection.sendall(head)
    block = line * (65536 // len(line))
    sent = len(head)
    while sent < PEER_LIMIT:
        connection.sendall(block)
        sent += len(block)


def endless_greeting(connection):
    send_endless(connection, b"", b"220-welcome, and welcome again\r\n")


def endless_proxy_headers(connection):
    send_endless(connection, b"HTTP/1.0 200 OK\r\n", b"X-Padding: more to come\r\n")


def endless_proxy_body(connection):
    send_endless(connection, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n",
                 b"3.0 3.1 update-3.1.zip 1000\n")


# Peers that never stop sending: (address, port, how the peer serves, the
# updater's repository words, its error, the most of update.rev it may keep).
ENDLESS_PEERS = {
    "FTP greeting": ("127.0.11.40", 21, endless_greeting, ("ftp", "127.0.11.40", "pub"),
                     "Could not retrieve the update database: error talking to ftp server", 0),
    "proxy headers": ("127.0.11.41", 80, endless_proxy_headers,
                      ("ftp-wwwproxy", "127.0.11.41", "host", "pub"),
                      "Could not retrieve the update database: error retrieving file", 0),
    "index cut at its cap": ("127.0.11.42", 80, endless_proxy_body,
                             ("ftp-wwwproxy", "127.0.11.42", "host", "pub"),
                             "Could not retrieve the update database: file is larger than allowed",
                             16 * 1024 * 1024),
}


class HostilePeerTest(unittest.TestCase):
    """A scratch installation at 3.0 and a peer for each case."""
    maxDiff = None

    def fresh_installation(self):
        self.s = scratch_for(self, "3.0")
        self.before = tree_state(self.s.inst)

    def start_peer(self, address, port, serve):
        peer = ScriptedPeer(address, port, serve)
        self.addCleanup(peer.stop)
        return peer

    def assert_failed_with(self, output, error):
        self.assertEqual(output.splitlines()[-1], "Error: " + error)
        self.assertEqual(read(self.s.path("current.rev")), "3.0\n")

    def assert_only_index_written(self, limit):
        """The installation is as it was but for an update.rev of at most
        limit bytes (the index being fetched when the run gave up)."""
        after = tree_state(self.s.inst)
        after.pop(RUN_LOCK, None)
        index = self.s.path("update.rev")
        if "update.rev" in after and "update.rev" not in self.before:
            self.assertLessEqual(os.path.getsize(index), limit)
            del after["update.rev"]
        self.assertEqual(after, self.before)

    def test_endless_replies_end_the_run(self):
        for name, (address, port, serve, words, error, index_limit) in ENDLESS_PEERS.items():
            with self.subTest(name):
                self.fresh_installation()
                peer = self.start_peer(address, port, serve)
                _, output, _ = self.s.run_words(*words)
                peer.stop()
                self.assertGreaterEqual(peer.hang_ups, 1)
                self.assert_failed_with(output, error)
                self.assert_only_index_written(index_limit)


def declare_sizes(path, size):
    """Rewrites the uncompressed size that the central directory of the
    archive at path declares for every entry but the first."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        at = data.find(b"PK\x01\x02")
        at = data.find(b"PK\x01\x02", at + 4)
        while at >= 0:
            struct.pack_into("<I", data, at + 24, size)
            at = data.find(b"PK\x01\x02", at + 4)
        f.seek(0)
        f.write(data)


class DecompressionBombTest(unittest.TestCase):
    def test_archive_larger_than_the_free_space_is_refused_before_writing(self):
        s = scratch_for(self, "3.0")
        disk = os.statvfs(s.inst)
        free = disk.f_bavail * disk.f_frsize
        each = 0xFFFFFFFE  # 0xFFFFFFFF would call for a zip64 record
        count = free // each + 2
        archive = os.path.join(s.repo, "u31.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("linux%644%0%0", "linux\n")
            for number in range(count):
                zf.writestr("plugins/zero%d%%644%%0%%0" % number, bytes(1 << 20))
        declare_sizes(archive, each)
        write(os.path.join(s.repo, "update.rev"),
              "3.0 3.1 u31.zip %d\n" % os.path.getsize(archive))
        before = tree_state(s.inst)
        _, output, _ = s.run()
        lines = output.splitlines()
        self.assertEqual(lines[-1], FAILED_AT_30)
        needed = len("linux\n") + count * each
        match = re.fullmatch(r"Error: Not enough free space to extract u31\.zip: "
                             r"(\d+) bytes needed, (\d+) bytes free", lines[-2])
        self.assertIsNotNone(match, lines[-2])
        self.assertEqual(int(match.group(1)), needed)
        self.assertLess(int(match.group(2)), needed)
        self.assertNotIn("FILE:", output)
        self.assertEqual(read(s.path("current.rev")), "3.0\n")
        after = tree_state(s.inst)
        after.pop("update.rev", None)  # the fetched index, as on every run
        after.pop(RUN_LOCK, None)
        before.pop("update.rev", None)
        # The step's working directories stay behind, empty: a file
        # extracted into them would still show as a difference.
        for name in ("tmp", "tmp/3.1"):
            self.assertEqual(after.pop(name, ("type 40000",))[0], "type 40000")
        self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
