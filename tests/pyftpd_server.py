"""An FTP server on port 21 of a loopback address, for the end-to-end tests:
pyftpdlib (Debian's python3-pyftpdlib, so run it with /usr/bin/python3),
which answers RETR with 125 and insists on CR LF line ends.

usage: pyftpd_server.py ADDRESS ROOT [USER PASSWORD]
Serves ROOT read-only to anonymous (and to USER with PASSWORD); logs every
command received to standard output.
"""

import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    address, root = sys.argv[1], sys.argv[2]
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    if len(sys.argv) == 5:
        authorizer.add_user(sys.argv[3], sys.argv[4], root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = range(40200, 40300)
    logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
    server = FTPServer((address, 21), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
