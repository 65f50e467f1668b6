"""An FTP server on port 21 of a loopback address, for the end-to-end tests:
pyftpdlib (Debian's python3-pyftpdlib, so run it with /usr/bin/python3),
which answers RETR with 125 and insists on CR LF line ends.

usage: pyftpd_server.py [--rest-ignored] ADDRESS ROOT [USER PASSWORD]
Serves ROOT read-only to anonymous (and to USER with PASSWORD); logs every
command received to standard output. With --rest-ignored it agrees to REST
(350) and then sends the whole file all the same, as some servers do.
"""

import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class RestIgnoringHandler(FTPHandler):
    def ftp_REST(self, line):
        super().ftp_REST(line)
        self._restart_position = 0


def main():
    arguments = sys.argv[1:]
    rest_ignored = arguments[:1] == ["--rest-ignored"]
    if rest_ignored:
        arguments = arguments[1:]
    address, root = arguments[0], arguments[1]
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    if len(arguments) == 4:
        authorizer.add_user(arguments[2], arguments[3], root, perm="elr")
    handler = RestIgnoringHandler if rest_ignored else FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = range(40200, 40300)
    logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
    server = FTPServer((address, 21), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
