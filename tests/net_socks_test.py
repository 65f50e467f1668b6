"""FTP through a SOCKS4 relay end to end: the updater, danted and vsftpd.
vsftpd refuses data connections from another address than the control
connection's, so a data connection that bypassed the relay would fail."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402


class SocksRelayEndToEnd(ns.RepositoryTestCase):
    def run_socks(self, *args, relay_port=ns.DANTE_PORT, ftp_host=ns.VSFTPD_ADDRESS):
        return ns.run_updater(self.installation, *args, "ftp-socks", ns.DANTE_ADDRESS,
                              str(relay_port), ftp_host, "pub")

    def test_retrieve_only_run_through_the_relay(self):
        with ns.Vsftpd(self.work, self.root) as vsftpd, \
                ns.Danted(self.work, allowed_destination=ns.VSFTPD_ADDRESS) as danted:
            status, output = self.run_socks("-r", "got")
        self.assertEqual(status, 0, output)
        self.assertIn("1.1 retrieved\n1.2 retrieved\nAll files retrieved", output)
        for name, size in self.archives:
            self.assertEqual(os.path.getsize(os.path.join(self.installation, "got", name)), size)
        # Every command vsftpd received came from the relay's address.
        commands = [line for line in vsftpd.log().splitlines() if "FTP command: Client" in line]
        self.assertEqual(len(commands), 9, vsftpd.log())
        for line in commands:
            self.assertIn('Client "%s"' % ns.DANTE_ADDRESS, line)
        # The control connection and three data connections went through danted.
        passed = [line for line in danted.log().splitlines()
                  if "pass(1): tcp/connect" in line and ns.VSFTPD_ADDRESS in line]
        self.assertGreaterEqual(len(passed), 4, danted.log())

    def test_install_of_two_steps_through_the_relay(self):
        with ns.Vsftpd(self.work, self.root), \
                ns.Danted(self.work, allowed_destination=ns.VSFTPD_ADDRESS):
            status, output = self.run_socks()
        ns.check_installed(self, self.installation, status, output)

    def test_relay_refusing_the_destination(self):
        # danted allows only vsftpd's address; the FTP host here is another.
        with ns.Danted(self.work, allowed_destination=ns.VSFTPD_ADDRESS):
            status, output = self.run_socks(ftp_host=ns.PYFTPD_ADDRESS)
        self.assertEqual(status, 0, output)
        self.assertIn("Error: Could not retrieve the update database: socks login failed", output)

    def test_no_relay_listening(self):
        status, output = self.run_socks(relay_port=ns.DANTE_PORT + 1)
        self.assertEqual(status, 0, output)
        self.assertIn("Error: Could not retrieve the update database: "
                      "couldn't connect to socks host", output)

    def test_relay_port_out_of_range(self):
        status, output = self.run_socks(relay_port=65536)
        self.assertEqual(status, 1, output)
        self.assertIn("Error: Could not reach update repository: couldn't resolve socks host",
                      output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
