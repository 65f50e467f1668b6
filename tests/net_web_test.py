"""http and https repositories end to end: the updater against nginx
(plain http, https with a test CA made here, keep-alive, basic
authentication, a missing archive, certificates for another name and
expired, a redirect from https to http), through squid as a CONNECT proxy,
and against scripted peers for a stalled transfer and a cut body."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import web_servers as ws  # noqa: E402

STEPS = (("1.0", "1.1"), ("1.1", "1.2"), ("1.2", "1.3"))
USER = "scanner"
PASSWORD = "s3cret:p@ss word"
HTTPS_HOST = "%s:%d" % (ws.WEB_ADDRESS, ws.HTTPS_PORT)
HTTP_HOST = "%s:%d" % (ws.WEB_ADDRESS, ws.HTTP_PORT)


class WebEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = ns.scratch_dir("net_web")
        cls.root = os.path.join(cls.shared, "webroot")
        cls.archives = ns.make_repository(cls.root, "pub", STEPS)
        ns.make_repository(cls.root, "missing", STEPS, missing=("update-1.2.zip",))
        ns.make_repository(cls.root, "private", STEPS)
        cls.ca = ws.TestCa(cls.shared)
        htpasswd = os.path.join(cls.shared, "htpasswd")
        ws.make_htpasswd(htpasswd, USER, PASSWORD)
        cls.nginx = ws.Nginx(cls.shared, cls.root, cls.ca, htpasswd).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.shared)

    def setUp(self):
        self.work = ns.scratch_dir("net_web_run")
        self.installation = ns.make_installation(os.path.join(self.work, "installation"))
        self.addCleanup(shutil.rmtree, self.work)
        self.log_start = len(self.nginx.requests())

    def run_updater(self, *args, env=None, updater=None):
        """Runs the installation's updater with the test CA trusted through
        CURL_CA_BUNDLE (unless `env` says otherwise) and no proxy."""
        environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        environment.pop("SSL_CERT_FILE", None)
        environment["CURL_CA_BUNDLE"] = self.ca.ca_file
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        if updater:
            shutil.copy2(updater, os.path.join(self.installation, "scanner-update"))
        return ns.run_updater(self.installation, *args, env=environment)

    def new_requests(self):
        return self.nginx.requests()[self.log_start:]

    def check_installed(self, status, output):
        ns.check_installed(self, self.installation, status, output, steps=("1.1", "1.2", "1.3"))

    def check_retrieved(self, status, output, names=("update-1.1.zip", "update-1.2.zip",
                                                     "update-1.3.zip")):
        self.assertEqual(status, 0, output)
        for name, size in self.archives:
            if name in names:
                path = os.path.join(self.installation, "got", name)
                with open(path, "rb") as got, open(os.path.join(self.root, "pub", name),
                                                   "rb") as served:
                    self.assertEqual(got.read(), served.read(), name)

    def test_three_steps_over_plain_http(self):
        self.check_installed(*self.run_updater("http", HTTP_HOST, "pub"))
        paths = [(r[2], r[3], r[4]) for r in self.new_requests()]
        self.assertEqual(paths, [("GET", "/pub/update.rev", "200")] +
                         [("GET", "/pub/update-%s.zip" % to, "200") for _, to in STEPS])

    def test_three_steps_over_https_on_one_connection(self):
        self.check_installed(*self.run_updater("https", HTTPS_HOST, "pub"))
        requests = self.new_requests()
        self.assertEqual(len(requests), 4, requests)
        # One connection (so one TLS handshake) for every fetch, over HTTP/2.
        self.assertEqual(len({r[0] for r in requests}), 1, requests)
        self.assertEqual({r[1] for r in requests}, {"HTTP/2.0"}, requests)

    def test_retrieve_only_with_the_ca_from_ssl_cert_file(self):
        status, output = self.run_updater("-r", "got", "https", HTTPS_HOST, "/pub",
                                          env={"CURL_CA_BUNDLE": None,
                                               "SSL_CERT_FILE": self.ca.ca_file})
        self.assertIn("1.1 retrieved\n1.2 retrieved\n1.3 retrieved\nAll files retrieved", output)
        self.check_retrieved(status, output)
        self.assertEqual(len({r[0] for r in self.new_requests()}), 1)

    def test_basic_authentication_over_https(self):
        status, output = self.run_updater("-v", "https", HTTPS_HOST, "private", USER, PASSWORD)
        self.check_installed(status, output)
        self.assertNotIn(PASSWORD, output)
        self.assertEqual({(r[4], r[6]) for r in self.new_requests()}, {("200", USER)})

    def test_wrong_password_and_no_password(self):
        for login in ([USER, "wrong"], []):
            with self.subTest(login=login):
                status, output = self.run_updater("https", HTTPS_HOST, "private", *login)
                self.assertEqual(status, 0, output)
                self.assertIn("Error: Could not retrieve the update database: access denied",
                              output)
                self.assertNotIn("wrong", output)

    def test_password_over_plain_http_is_refused_before_any_connection(self):
        status, output = self.run_updater("http", HTTP_HOST, "private", USER, PASSWORD)
        self.assertEqual(status, 1, output)
        self.assertIn("Error: Could not reach update repository: login needs https", output)
        self.assertNotIn(PASSWORD, output)
        self.assertEqual(self.new_requests(), [])

    def test_password_is_blanked_in_the_process_arguments(self):
        # A peer that never answers the TLS handshake keeps the run waiting
        # (two seconds with this build) while its arguments are read; the
        # peer holds the connection until the updater gives up.
        shutil.copy2(ws.SHORT_LIMIT_UPDATER, os.path.join(self.installation, "scanner-update"))
        environment = dict(os.environ, CURL_CA_BUNDLE=self.ca.ca_file)
        with ws.ScriptedWebPeer(lambda path: (b"", False)) as peer:
            run = subprocess.Popen([os.path.join(self.installation, "scanner-update"), "https",
                                    "%s:%d" % (ws.SCRIPTED_ADDRESS, ws.HTTP_PORT), "pub", USER,
                                    PASSWORD], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=environment)
            try:
                self.assertTrue(peer.connected.wait(60))
                with open("/proc/%d/cmdline" % run.pid, "rb") as f:
                    arguments = f.read().split(b"\0")
            finally:
                output = run.communicate(timeout=60)[0].decode(errors="replace")
        self.assertEqual(arguments[-3:-1], [USER.encode(), b"x" * len(PASSWORD)])
        self.assertNotIn(PASSWORD, output)
        # A connection whose TLS handshake never ends was never made.
        self.assertIn("Error: Could not retrieve the update database: couldn't connect to host",
                      output)

    def viewer_environment(self):
        environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        environment.pop("SSL_CERT_FILE", None)
        environment["CURL_CA_BUNDLE"] = self.ca.ca_file
        return environment

    def test_viewer_blanks_an_https_password_for_the_whole_run(self):
        # The viewer and its updater wait for a peer that never answers the
        # TLS handshake; both command lines are read while they wait.
        shutil.copy2(ws.SHORT_LIMIT_UPDATER, os.path.join(self.installation, "scanner-update"))
        shutil.copy2(os.path.join(ns.BUILD_DIR, "scanner-update-view"), self.installation)
        with ws.ScriptedWebPeer(lambda path: (b"", False)) as peer:
            run = subprocess.Popen([os.path.join(self.installation, "scanner-update-view"),
                                    "https", "%s:%d" % (ws.SCRIPTED_ADDRESS, ws.HTTP_PORT), "pub",
                                    USER, PASSWORD], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=self.viewer_environment())
            try:
                self.assertTrue(peer.connected.wait(60))
                with open("/proc/%d/cmdline" % run.pid, "rb") as f:
                    viewer_arguments = f.read().split(b"\0")
                with open("/proc/%d/task/%d/children" % (run.pid, run.pid)) as f:
                    children = f.read().split()
                updater_arguments = []
                for child in children:
                    with open("/proc/%s/cmdline" % child, "rb") as f:
                        updater_arguments.append(f.read().split(b"\0"))
            finally:
                output = run.communicate(timeout=60)[0].decode(errors="replace")
        self.assertEqual(viewer_arguments[-3:-1], [USER.encode(), b"x" * len(PASSWORD)])
        self.assertEqual(len(updater_arguments), 1, updater_arguments)
        self.assertEqual(updater_arguments[0][-3:-1], [USER.encode(), b"-"])
        for words in [viewer_arguments] + updater_arguments:
            self.assertNotIn(PASSWORD.encode(), b"\0".join(words))
        self.assertNotIn(PASSWORD, output)

    def test_viewer_takes_an_https_password_from_a_file(self):
        shutil.copy2(os.path.join(ns.BUILD_DIR, "scanner-update-view"), self.installation)
        password_file = os.path.join(self.work, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        run = subprocess.run([os.path.join(self.installation, "scanner-update-view"),
                              "--password-file", password_file, "https", HTTPS_HOST, "private",
                              USER, "-"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=120,
                             env=self.viewer_environment())
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("Update finished.  Current version is 1.3", run.stdout)
        self.assertEqual({(r[4], r[6]) for r in self.new_requests()}, {("200", USER)})

    def test_missing_archive(self):
        status, output = self.run_updater("https", HTTPS_HOST, "missing")
        self.assertEqual(status, 0, output)
        self.assertIn("1.1 installed\n", output)
        self.assertIn("Error: Couldn't get update file update-1.2.zip: file not found", output)
        with open(os.path.join(self.installation, "current.rev")) as f:
            self.assertEqual(f.read().split(), ["1.1"])

    def test_certificates_that_are_not_trusted(self):
        cases = [
            (ws.WRONG_NAME_ADDRESS, {}, "no alternative certificate subject name matches"),
            (ws.EXPIRED_ADDRESS, {}, "certificate has expired"),
            # The system's store does not know the test CA.
            (ws.WEB_ADDRESS, {"CURL_CA_BUNDLE": None}, "unable to get local issuer certificate"),
        ]
        for address, env, detail in cases:
            with self.subTest(address=address, env=env):
                status, output = self.run_updater("-v", "https", "%s:%d" % (address, ws.HTTPS_PORT),
                                                  "pub", env=env)
                self.assertEqual(status, 0, output)
                self.assertIn("Error: Could not retrieve the update database: "
                              "TLS certificate not trusted", output)
                self.assertIn(detail, output)
                self.assertFalse(os.path.exists(os.path.join(self.installation, "plugins")))
        self.assertEqual(self.new_requests(), [])

    def test_redirect_from_https_to_http_is_refused(self):
        status, output = self.run_updater("https", HTTPS_HOST, "to-http")
        self.assertEqual(status, 0, output)
        self.assertIn("Error: Could not retrieve the update database: redirect refused", output)
        self.assertEqual([(r[3], r[4]) for r in self.new_requests()],
                         [("/to-http/update.rev", "301")])

    def test_https_through_a_connect_proxy(self):
        with ws.ConnectSquid(self.work) as squid:
            status, output = self.run_updater(
                "-r", "got", "https", HTTPS_HOST, "pub",
                env={"https_proxy": "http://%s:%d" % (ws.CONNECT_PROXY_ADDRESS, ws.PROXY_PORT)})
            self.check_retrieved(status, output)
        # squid writes a tunnel's line when the tunnel is over; stopped, it
        # has written them all.
        squid_log = squid.log()
        self.assertIn("CONNECT %s" % HTTPS_HOST, squid_log)
        requests = self.new_requests()
        self.assertEqual(len(requests), 4, requests)
        self.assertEqual(len({r[0] for r in requests}), 1, requests)

    def test_stalled_server_ends_with_the_time_out(self):
        def stall(path):
            return (b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n1.0 1.1 update-", True)
        with ws.ScriptedWebPeer(stall) as peer:
            start = time.monotonic()
            status, output = self.run_updater(
                "http", "%s:%d" % (ws.SCRIPTED_ADDRESS, ws.HTTP_PORT), "pub",
                updater=ws.SHORT_LIMIT_UPDATER)
            waited = time.monotonic() - start
        self.assertEqual(status, 0, output)
        self.assertIn("Error: Could not retrieve the update database: transfer stalled", output)
        self.assertEqual(peer.paths, ["/pub/update.rev"])
        self.assertLess(waited, 60)

    def test_cut_body_is_refused(self):
        archive = os.path.join(self.root, "pub", "update-1.1.zip")
        with open(archive, "rb") as f:
            data = f.read()

        def cut(path):
            if path.endswith("update.rev"):
                with open(os.path.join(self.root, "pub", "update.rev"), "rb") as f:
                    index = f.read()
                return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                        % len(index) + index, False)
            return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) +
                    data[:len(data) // 2], False)
        with ws.ScriptedWebPeer(cut) as peer:
            status, output = self.run_updater(
                "http", "%s:%d" % (ws.SCRIPTED_ADDRESS, ws.HTTP_PORT), "pub")
        self.assertEqual(status, 0, output)
        self.assertEqual(peer.paths, ["/pub/update.rev", "/pub/update-1.1.zip"])
        self.assertIn("Error: Couldn't get update file update-1.1.zip: file cut short", output)
        self.assertNotIn("1.1 installed", output)
        with open(os.path.join(self.installation, "current.rev")) as f:
            self.assertEqual(f.read(), "1.0\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
