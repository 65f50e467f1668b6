"""Network hosts with a port: vsftpd listening on 2121 reached as
"host:2121", squid listening on 3128 reached as "proxyhost:3128" (and
asked for the FTP host with its port), and hosts followed by anything but
a port refused before any connection is made."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402

FTP_ADDRESS = "127.0.15.2"
FTP_PORT = 2121
PROXY_ADDRESS = "127.0.15.3"
PROXY_PORT = 3128


class VsftpdOn2121(ns.Vsftpd):
    address = FTP_ADDRESS
    port = FTP_PORT

    def __init__(self, workdir, ftp_root):
        super().__init__(workdir, ftp_root)
        with open(self.conf, "a") as f:
            f.write("listen_port=%d\n" % self.port)


class VsftpdOn21(ns.Vsftpd):
    address = FTP_ADDRESS


class SquidOn3128(ns.Squid):
    address = PROXY_ADDRESS
    port = PROXY_PORT
    allowed_port = FTP_PORT


class HostsWithPorts(ns.RepositoryTestCase):
    def test_ftp_server_on_its_own_port(self):
        with VsftpdOn2121(self.work, self.root) as vsftpd:
            status, output = ns.run_updater(self.installation, "ftp",
                                            "%s:%d" % (FTP_ADDRESS, FTP_PORT), "pub")
        ns.check_installed(self, self.installation, status, output)
        self.assertIn("RETR pub/update-1.2.zip", vsftpd.commands())

    def test_proxy_on_its_own_port_and_ftp_host_with_a_port(self):
        with VsftpdOn2121(self.work, self.root) as vsftpd, SquidOn3128(self.work) as squid:
            status, output = ns.run_updater(self.installation, "ftp-wwwproxy",
                                            "%s:%d" % (PROXY_ADDRESS, PROXY_PORT),
                                            "%s:%d" % (FTP_ADDRESS, FTP_PORT), "pub")
        ns.check_installed(self, self.installation, status, output)
        self.assertIn("RETR update-1.2.zip", vsftpd.commands())
        # Stopped, squid has written the line of every request.
        self.assertIn("ftp://%s:%d/pub/update-1.2.zip" % (FTP_ADDRESS, FTP_PORT), squid.log())

    def test_hosts_followed_by_anything_but_a_port_are_refused(self):
        cases = [
            (["ftp", "%s:99999" % FTP_ADDRESS, "pub"], "couldn't lookup host name"),
            (["ftp", "%s/junk" % FTP_ADDRESS, "pub"], "couldn't lookup host name"),
            (["ftp", "%s:" % FTP_ADDRESS, "pub"], "couldn't lookup host name"),
            (["ftp-wwwproxy", "%s:99999" % PROXY_ADDRESS, FTP_ADDRESS, "pub"],
             "couldn't look up host name"),
            (["ftp-wwwproxy", PROXY_ADDRESS, "%s/junk" % FTP_ADDRESS, "pub"],
             "couldn't look up host name"),
            (["ftp-socks", ns.DANTE_ADDRESS, "1080", "%s:0" % FTP_ADDRESS, "pub"],
             "couldn't lookup host name"),
        ]
        # The server that a host cut after its dotted quad would reach: nobody
        # may log in there.
        with VsftpdOn21(self.work, self.root) as vsftpd:
            for args, text in cases:
                with self.subTest(args=args):
                    status, output = ns.run_updater(self.installation, *args)
                    self.assertEqual(status, 1, output)
                    self.assertIn("Error: Could not reach update repository: " + text, output)
        if os.path.exists(vsftpd.log_path):
            self.assertEqual(vsftpd.commands(), [])
        with open(os.path.join(self.installation, "current.rev")) as f:
            self.assertEqual(f.read(), "1.0\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
