#!/usr/bin/python3
"""Stands in for scanner-update beside a copy of scanner-update-view.

Called as the viewer calls the updater: "-i PORT file MODE [words...]"
(the viewer passes on only a known repository kind; "file" stands before
the mode and is dropped). It
connects to the viewer's port (or not, as MODE says) and sends the frames
MODE asks for, split over many small writes so that the viewer must
assemble them. Standard library only.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import time

MSG_ERROR, MSG_STATUS, MSG_PROGRESS, MSG_VERBOSE = 26, 27, 28, 29
MSG_FILE, MSG_COMMENT = 35, 36


def frame(kind, text):
    data = text.encode() + b"\0"
    return struct.pack("<iI", kind, len(data)) + data


def connect(port):
    link = socket.create_connection(("127.0.0.1", port))
    link.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return link


def send_split(link, data, piece=3):
    """Sends `data` in pieces of `piece` bytes with short pauses between."""
    for at in range(0, len(data), piece):
        link.sendall(data[at:at + piece])
        time.sleep(0.001)


def install_frames(error=None):
    frames = [frame(MSG_STATUS, "Getting update index"),
              frame(MSG_STATUS, "Installing 0002"),
              frame(MSG_VERBOSE, "Getting update file update-0002.zip (4000 bytes)")]
    frames += [frame(MSG_PROGRESS, str(p)) for p in (0, 25, 25, 50, 75, 100)]
    frames += [frame(MSG_FILE, "The following files were updated by update-0002.zip"),
               frame(MSG_FILE, ""), frame(MSG_FILE, "linux"), frame(MSG_FILE, ""),
               frame(MSG_COMMENT, "Fixes.\nMore fixes."), frame(MSG_COMMENT, "")]
    if error:
        frames += [frame(MSG_ERROR, error),
                   frame(MSG_STATUS, "Update failed.  Current version is 0001")]
    else:
        frames += [frame(MSG_STATUS, "0002 installed"), frame(MSG_STATUS, "Up to date"),
                   frame(MSG_STATUS, "Update finished.  Current version is 0002")]
    return b"".join(frames)


def mark_end():
    """Leaves the time of its end where the test can see it."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ended"), "w") as f:
        f.write("%.6f\n" % time.time())


def main():
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    args = sys.argv[1:]
    if len(args) < 3 or args[0] != "-i":
        sys.stderr.write("fake updater: unexpected arguments %r\n" % args)
        return 99
    port, mode, words = int(args[1]), args[2], args[3:]
    if mode == "file" and words:
        mode, words = words[0], words[1:]

    if mode == "usage":
        sys.stderr.write("usage:\tfake [flags] file path\n")
        return 1
    if mode == "silent":  # ends well without ever connecting
        return 0

    if mode == "foreign":
        # Another process gets in first; it is refused, then the updater
        # itself connects.
        intruder = ("import socket,struct\n"
                    "s=socket.create_connection(('127.0.0.1',%d))\n"
                    "s.sendall(struct.pack('<iI',27,8)+b'FOREIGN\\0')\n"
                    "s.settimeout(20)\n"
                    "try:\n"
                    "    print('closed' if s.recv(100) == b'' else 'answered')\n"
                    "except ConnectionResetError:\n"
                    "    print('closed')\n" % port)
        refused = subprocess.run([sys.executable, "-c", intruder], capture_output=True,
                                 text=True, timeout=30)
        link = connect(port)
        send_split(link, frame(MSG_STATUS, "intruder: " + refused.stdout.strip()))
        send_split(link, install_frames())
        return 0

    link = connect(port)
    if mode == "arguments":
        send_split(link, frame(MSG_STATUS, "arguments: " + " ".join(args)))
    elif mode == "finished":
        send_split(link, install_frames())
    elif mode == "failed":
        send_split(link, install_frames(error="Couldn't extract new files"))
    elif mode == "status":
        send_split(link, frame(MSG_STATUS, "ending with " + words[0]))
        return int(words[0])
    elif mode == "cut":
        send_split(link, frame(MSG_STATUS, "before the cut"))
        send_split(link, frame(MSG_STATUS, "never whole")[:11])
        link.close()
        time.sleep(1)
        mark_end()
    elif mode == "overlong":
        # A length far over any message, then a lot more data: the viewer
        # must keep reading (or this blocks) and must not buffer it.
        send_split(link, frame(MSG_STATUS, "before the fault"))
        link.sendall(struct.pack("<iI", MSG_STATUS, 0xFFFFFFF0))
        for _ in range(64):
            link.sendall(b"x" * 65536)
        link.sendall(frame(MSG_ERROR, "after the fault"))
        mark_end()
    elif mode == "hang":
        send_split(link, frame(MSG_VERBOSE, "Getting update file big.zip (1000000 bytes)"))
        for p in range(0, 51, 10):
            send_split(link, frame(MSG_PROGRESS, str(p)))
        time.sleep(60)
        mark_end()
    else:
        sys.stderr.write("fake updater: unknown mode %s\n" % mode)
        return 99
    return 0


if __name__ == "__main__":
    sys.exit(main())
