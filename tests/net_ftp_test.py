"""FTP source end to end: the updater against vsftpd and against pyftpdlib
(which insists on CR LF and answers RETR with 125)."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


class FtpSourceEndToEnd(ns.RepositoryTestCase):
    def retrieve_through(self, server):
        status, output = ns.run_updater(self.installation, "-r", "got", "ftp", server.address, "pub")
        self.assertEqual(status, 0, output)
        self.assertIn("1.1 retrieved\n1.2 retrieved\nAll files retrieved", output)
        for name, _ in self.archives + [("update.rev", 0)]:
            self.assertTrue(same_bytes(os.path.join(self.root, "pub", name),
                                       os.path.join(self.installation, "got", name)), name)

    def test_retrieve_only_run_uses_one_login_for_every_file(self):
        expected_tail = ["TYPE I", "PASV", "RETR pub/update.rev",
                         "PASV", "RETR pub/update-1.1.zip", "PASV", "RETR pub/update-1.2.zip"]
        with ns.Vsftpd(self.work, self.root) as vsftpd:
            self.retrieve_through(vsftpd)
        # vsftpd's PASV replies name another host: the data went to the server.
        self.assertEqual(vsftpd.commands(), ["USER anonymous", "PASS <password>"] + expected_tail)
        with ns.Pyftpd(self.work, self.root) as pyftpd:
            self.retrieve_through(pyftpd)
        self.assertEqual(pyftpd.commands(), ["USER anonymous", "PASS ******"] + expected_tail)

    def test_install_of_two_steps(self):
        for server_class in (ns.Vsftpd, ns.Pyftpd):
            installation = ns.make_installation(os.path.join(self.work, server_class.name))
            with server_class(self.work, self.root) as server:
                status, output = ns.run_updater(installation, "ftp", server.address, "pub")
            ns.check_installed(self, installation, status, output)

    def test_user_answered_230_sends_no_password(self):
        with ns.Vsftpd(self.work, self.root, no_anon_password=True) as vsftpd:
            self.retrieve_through(vsftpd)
        self.assertEqual(vsftpd.commands()[:2], ["USER anonymous", "TYPE I"])

    def test_missing_archive(self):
        ns.make_repository(self.root, missing=("update-1.2.zip",))
        for server_class in (ns.Vsftpd, ns.Pyftpd):
            with server_class(self.work, self.root) as server:
                status, output = ns.run_updater(self.installation, "-r", "got", "ftp",
                                                server.address, "pub")
            self.assertEqual(status, 0, output)
            self.assertIn("1.1 retrieved\nError: Couldn't get update file update-1.2.zip: "
                          "error retrieving file", output)

    def test_fetch_after_a_failed_one_logs_in_again(self):
        ns.make_repository(self.root, missing=("update-1.2.zip",))
        for server_class in (ns.Vsftpd, ns.Pyftpd):
            with server_class(self.work, self.root) as server:
                result = subprocess.run(
                    [os.path.join(ns.BUILD_DIR, "unit_tests"),
                     "--gtest_filter=RealFtpServer.FailedFetchThenNextFetchLogsInAgain"],
                    env=dict(os.environ, SCANNER_UPDATE_TEST_FTP_HOST=server.address,
                             SCANNER_UPDATE_TEST_FTP_PATH="pub"),
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            output = result.stdout.decode(errors="replace")
            self.assertEqual(result.returncode, 0, output)
            self.assertIn("[  PASSED  ] 1 test", output)
            self.assertEqual([c for c in server.commands() if c.startswith("USER")],
                             ["USER anonymous"] * 2, server_class.name)

    def test_unreachable_server(self):
        status, output = ns.run_updater(self.installation, "ftp", ns.ELSEWHERE_ADDRESS, "pub")
        self.assertEqual(status, 0, output)
        self.assertIn("Error: Could not retrieve the update database: connection failed", output)
        status, output = ns.run_updater(self.installation, "ftp", "no-such-host.invalid", "pub")
        self.assertEqual(status, 1, output)
        self.assertIn("Error: Could not reach update repository: couldn't lookup host name", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
