"""Peers that trickle, against the test build of the updater (its slow-peer
limits cut to 3 s for a whole reply or header block and 4 s for the rate
window, 2 s without any byte): an endless multi-line FTP greeting, a proxy
header block that never ends, and a data connection at one byte per second
(FTP, WWW proxy and http). Each run ends within those limits with its
message, leaves the lock free and the installation as it was. No real
server trickles, so the peers are scripted (threads of this process on
127.0.12.40-43). Standard library only."""

import fcntl
import os
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack_fixtures import tree_state  # noqa: E402
from hostile_peer_test import RUN_LOCK, ScriptedPeer  # noqa: E402
from update_fixtures import read, scratch_for  # noqa: E402
import web_servers as ws  # noqa: E402

FTP_ADDRESS = "127.0.12.40"
PROXY_ADDRESS = "127.0.12.41"
WEB_ADDRESS = "127.0.12.42"
# The most pieces a peer trickles before it gives up by itself (far beyond
# every limit of the test build), so that a run that never ends still lets
# the test end.
MOST_PIECES = 600
INDEX = b"3.0 3.1 update-3.1.zip 1000\n" * 8


def trickle(connection, head, pieces, interval):
    """Sends head, then each of `pieces` `interval` seconds apart, until the
    updater hangs up (OSError) or MOST_PIECES have gone."""
    connection.sendall(head)
    pause = threading.Event()
    for number, piece in enumerate(pieces):
        if number >= MOST_PIECES:
            return
        pause.wait(interval)  # the peer's own pace
        connection.sendall(piece)


def read_request_head(connection):
    """Reads up to the empty line that ends a request head (at most 200
    lines; the updater sends no body)."""
    with connection.makefile("rb") as lines:
        for _ in range(200):
            if lines.readline().strip() == b"":
                return


def one_byte_each(data):
    return (data[at:at + 1] for at in range(len(data)))


def endless(piece):
    while True:
        yield piece


def trickling_greeting(connection):
    trickle(connection, b"220-welcome\r\n", endless(b"220-and welcome again\r\n"), 0.2)


def trickling_proxy_headers(connection):
    read_request_head(connection)
    trickle(connection, b"HTTP/1.0 200 OK\r\n", endless(b"X-Slow: more to come\r\n"), 0.2)


def proxy_body_at_one_byte_a_second(connection):
    read_request_head(connection)
    trickle(connection, b"HTTP/1.0 200 OK\r\n\r\n", one_byte_each(INDEX), 1.0)


def web_body_at_one_byte_a_second(connection):
    read_request_head(connection)
    trickle(connection, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(INDEX),
            one_byte_each(INDEX), 1.0)


def ftp_data_at_one_byte_a_second(control):
    """A plain FTP server whose data connection brings one byte a second."""
    files = control.makefile("rb")

    def reply(text):
        control.sendall(text.encode() + b"\r\n")

    reply("220 ready")
    data_listener = None
    try:
        for line in files:
            command = line.decode(errors="replace").strip().split(" ")[0].upper()
            if command == "USER":
                reply("331 password please")
            elif command in ("PASS", "TYPE"):
                reply("230 in" if command == "PASS" else "200 binary")
            elif command == "PASV":
                data_listener = socket.create_server((FTP_ADDRESS, 0))
                port = data_listener.getsockname()[1]
                reply("227 Entering Passive Mode (%s,%d,%d)"
                      % (FTP_ADDRESS.replace(".", ","), port >> 8, port & 0xff))
            elif command == "RETR" and data_listener is not None:
                data_listener.settimeout(30)
                data, _ = data_listener.accept()
                reply("150 here it comes")
                with data:
                    trickle(data, b"", one_byte_each(INDEX), 1.0)
                return
            else:
                reply("502 not here")
    finally:
        if data_listener is not None:
            data_listener.close()


# (address, port, how the peer serves, the updater's repository words, its
# error, the cause that a verbose run shows).
TRICKLING_PEERS = {
    "endless FTP greeting": (
        FTP_ADDRESS, 21, trickling_greeting, ("ftp", FTP_ADDRESS, "pub"),
        "error talking to ftp server", "the FTP server sent no whole reply within 3 s"),
    "endless proxy header block": (
        PROXY_ADDRESS, 80, trickling_proxy_headers, ("ftp-wwwproxy", PROXY_ADDRESS, "host", "pub"),
        "error retrieving file", "the proxy sent no whole header block within 3 s"),
    "FTP data at one byte a second": (
        FTP_ADDRESS, 21, ftp_data_at_one_byte_a_second, ("ftp", FTP_ADDRESS, "pub"),
        "error retrieving file", "transfer too slow: under 1 KiB/s for 4 s"),
    "proxy body at one byte a second": (
        PROXY_ADDRESS, 80, proxy_body_at_one_byte_a_second,
        ("ftp-wwwproxy", PROXY_ADDRESS, "host", "pub"),
        "error retrieving file", "transfer too slow: under 1 KiB/s for 4 s"),
    "http body at one byte a second": (
        WEB_ADDRESS, ws.HTTP_PORT, web_body_at_one_byte_a_second,
        ("http", "%s:%d" % (WEB_ADDRESS, ws.HTTP_PORT), "pub"), "transfer too slow", None),
}


class SlowPeerTest(unittest.TestCase):
    maxDiff = None

    def assert_lock_free(self, s):
        lock_path = s.path(RUN_LOCK)
        if not os.path.exists(lock_path):
            return
        with open(lock_path) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises when held

    def assert_unchanged_but_for_part_of_the_index(self, s, before):
        after = tree_state(s.inst)
        after.pop(RUN_LOCK, None)
        if "update.rev" in after:
            self.assertLessEqual(os.path.getsize(s.path("update.rev")), len(INDEX))
            del after["update.rev"]
        self.assertEqual(after, before)
        self.assertEqual(read(s.path("current.rev")), "3.0\n")

    def test_trickling_peers_are_cut(self):
        for name, (address, port, serve, words, error, cause) in TRICKLING_PEERS.items():
            with self.subTest(name):
                s = scratch_for(self, "3.0")
                shutil.copy2(ws.SHORT_LIMIT_UPDATER, s.path("scanner-update"))
                before = tree_state(s.inst)
                peer = ScriptedPeer(address, port, serve)
                self.addCleanup(peer.stop)
                start = time.monotonic()
                status, output, _ = s.run_words("-v", *words)
                waited = time.monotonic() - start
                peer.stop()
                self.assertEqual(peer.connections, 1, output)
                self.assertIn("Error: Could not retrieve the update database: " + error, output)
                if cause:
                    self.assertIn(cause, output)
                # Far below what the peers would take (MOST_PIECES), whatever
                # the load of the machine.
                self.assertLess(waited, 60)
                self.assert_lock_free(s)
                self.assert_unchanged_but_for_part_of_the_index(s, before)


if __name__ == "__main__":
    unittest.main()
