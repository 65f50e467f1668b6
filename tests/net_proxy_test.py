"""FTP through a WWW proxy end to end: the updater, squid, and vsftpd or
pyftpdlib (the latter for a named user whose password needs escaping)."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402

PASSWORD = "p@ss:w/rd"


class ProxyEndToEnd(ns.RepositoryTestCase):
    @classmethod
    def setUpClass(cls):
        # squid takes seconds to start and stop: one for the whole class.
        cls.squid_work = ns.scratch_dir("net_proxy_squid")
        cls.squid = ns.Squid(cls.squid_work).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.squid.stop()
        shutil.rmtree(cls.squid_work)

    def run_proxy(self, ftp_host, *login, retrieve=True):
        options = ["-r", "got"] if retrieve else []
        return ns.run_updater(self.installation, *options, "ftp-wwwproxy", ns.SQUID_ADDRESS,
                              ftp_host, "pub", *login)

    def check_retrieved(self, status, output):
        self.assertEqual(status, 0, output)
        self.assertIn("1.1 retrieved\n1.2 retrieved\nAll files retrieved", output)
        for name, size in self.archives:
            self.assertEqual(os.path.getsize(os.path.join(self.installation, "got", name)), size)

    def test_anonymous_retrieve_only_run(self):
        with ns.Vsftpd(self.work, self.root) as vsftpd:
            self.check_retrieved(*self.run_proxy(ns.VSFTPD_ADDRESS))
        # squid did the FTP work: it changed into pub and fetched each file.
        self.assertEqual([c for c in vsftpd.commands() if c.startswith("RETR")],
                         ["RETR update.rev", "RETR update-1.1.zip", "RETR update-1.2.zip"])

    def test_install_of_two_steps(self):
        with ns.Vsftpd(self.work, self.root):
            status, output = self.run_proxy(ns.VSFTPD_ADDRESS, retrieve=False)
        ns.check_installed(self, self.installation, status, output)

    def test_named_user_with_a_password_that_needs_escaping(self):
        # pyftpdlib refuses any other password, so the proxy got it intact.
        with ns.Pyftpd(self.work, self.root, "scanner", PASSWORD) as pyftpd:
            status, output = self.run_proxy(ns.PYFTPD_ADDRESS, "scanner", PASSWORD)
        self.check_retrieved(status, output)
        self.assertIn("USER scanner", pyftpd.commands())
        self.assertNotIn(PASSWORD, output)

    def test_missing_file(self):
        ns.make_repository(self.root, missing=("update-1.2.zip",))
        with ns.Vsftpd(self.work, self.root):
            status, output = self.run_proxy(ns.VSFTPD_ADDRESS)
        self.assertEqual(status, 0, output)
        self.assertIn("1.1 retrieved\nError: Couldn't get update file update-1.2.zip: "
                      "error retrieving file", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
