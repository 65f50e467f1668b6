"""IPv6 for every network kind, against real servers on the IPv6 loopback
address: vsftpd (listen_ipv6) and nginx on [::1], reached by a bracketed
address, a bare address and a name that resolves to ::1 only (a hosts file
bound over /etc/hosts in a mount namespace of the updater's own). The data
connections of FTP over IPv6 are found with EPSV, never PASV; a SOCKS 4
relay (dante) cannot carry an IPv6 target and the run says so. Standard
library only."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
import web_servers as ws  # noqa: E402

IPV6_LOOPBACK = "::1"
# A name that only the private hosts file knows, with an IPv6 address only.
IPV6_ONLY_NAME = "v6only.scanner-update.test"


def ipv6_loopback_missing():
    """Why the IPv6 loopback address cannot be used here, or None."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind((IPV6_LOOPBACK, 0))
    except OSError as failure:
        return "the IPv6 loopback address %s is not available: %s" % (IPV6_LOOPBACK, failure)
    return None


class Vsftpd6(ns.Vsftpd):
    """vsftpd listening on [::1]:21 only."""

    address = IPV6_LOOPBACK

    def __init__(self, workdir, ftp_root):
        super().__init__(workdir, ftp_root)
        with open(self.conf) as f:
            conf = f.read()
        conf = conf.replace("listen=YES", "listen=NO").replace("listen_ipv6=NO", "listen_ipv6=YES")
        conf = conf.replace("listen_address=" + IPV6_LOOPBACK, "listen_address6=" + IPV6_LOOPBACK)
        with open(self.conf, "w") as f:
            f.write(conf)


class Nginx6(ws.Nginx):
    """nginx serving the root over http on [::1]:8080 and [::1]:80 and over
    https on [::1]:8443 and [::1]:443."""

    def __init__(self, workdir, root, ca):
        super().__init__(workdir, root, ca, os.devnull, address=IPV6_LOOPBACK, untrusted=False)
        with open(self.conf) as f:
            conf = f.read()
        conf = conf.replace("listen ::1:%d;" % ws.HTTP_PORT,
                            "listen [::1]:%d;\n    listen [::1]:80;" % ws.HTTP_PORT)
        conf = conf.replace("listen ::1:%d ssl http2;" % ws.HTTPS_PORT,
                            "listen [::1]:%d ssl http2;\n  listen [::1]:443 ssl http2;"
                            % ws.HTTPS_PORT)
        with open(self.conf, "w") as f:
            f.write(conf)


class Squid6(ns.Squid):
    """squid as a WWW proxy on [::1]:80 that fetches ftp:// URLs from ::1."""

    address = IPV6_LOOPBACK

    def __init__(self, workdir):
        super().__init__(workdir)
        with open(self.conf) as f:
            conf = f.read()
        conf = conf.replace("http_port %s:%d" % (IPV6_LOOPBACK, self.port),
                            "http_port [%s]:%d" % (IPV6_LOOPBACK, self.port))
        conf = conf.replace("acl client src 127.0.0.0/8", "acl client src ::1")
        conf = conf.replace("acl loopback dst 127.0.0.0/8", "acl loopback dst ::1")
        with open(self.conf, "w") as f:
            f.write(conf)


def private_hosts_prefix(hosts_file):
    """Words that run a program with `hosts_file` bound over /etc/hosts, in a
    mount namespace of its own (the test's own /etc/hosts stays)."""
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            hosts_file]


@unittest.skipIf(ipv6_loopback_missing(), ipv6_loopback_missing())
class Ipv6Test(ns.RepositoryTestCase):

    def setUp(self):
        super().setUp()
        self.hosts = os.path.join(self.work, "hosts")
        with open(self.hosts, "w") as f:
            f.write("%s %s\n" % (IPV6_LOOPBACK, IPV6_ONLY_NAME))

    def run_updater(self, *words, prefix=(), env=None):
        return ns.run_updater(self.installation, *words, prefix=prefix, env=env)

    def fresh_installation(self):
        self.installation = ns.make_installation(
            os.path.join(self.work, "installation-%d" % len(os.listdir(self.work))))

    def test_ftp_by_bracketed_and_bare_address_and_by_name(self):
        forms = {
            "bracketed address with port": (["[::1]:21"], ()),
            "bracketed address": (["[::1]"], ()),
            "bare address": (["::1"], ()),
            "name with an IPv6 address only": ([IPV6_ONLY_NAME], private_hosts_prefix(self.hosts)),
        }
        with Vsftpd6(self.work, self.root) as ftp:
            for name, (host, prefix) in forms.items():
                with self.subTest(name):
                    self.fresh_installation()
                    status, output = self.run_updater("ftp", *host, "pub", prefix=prefix)
                    ns.check_installed(self, self.installation, status, output)
            commands = [c.split(" ")[0] for c in ftp.commands()]
        # Every data connection of the four runs came from EPSV.
        self.assertEqual(commands.count("EPSV"), 4 * 3, commands)
        self.assertNotIn("PASV", commands)

    def test_proxy_and_the_ftp_host_behind_it_on_ipv6(self):
        with Vsftpd6(self.work, self.root) as ftp, Squid6(self.work) as squid:
            for proxy, host in (("[::1]:80", "[::1]:21"), ("::1", "::1")):
                with self.subTest(proxy=proxy, host=host):
                    self.fresh_installation()
                    status, output = self.run_updater("ftp-wwwproxy", proxy, host, "pub")
                    ns.check_installed(self, self.installation, status, output)
            self.assertIn("ftp://[::1]/pub/update.rev", squid.log())
            self.assertIn("RETR", " ".join(ftp.commands()))

    def test_name_resolves_to_ipv6_for_the_web_kinds(self):
        ca = ws.TestCa(self.work)
        environment = dict(os.environ, CURL_CA_BUNDLE=ca.ca_file)
        forms = {
            "http, bracketed address with port": ("http", "[::1]:%d" % ws.HTTP_PORT, ()),
            "http, bare address": ("http", "::1", ()),
            "https, bracketed address with port": ("https", "[::1]:%d" % ws.HTTPS_PORT, ()),
            "https, bare address": ("https", "::1", ()),
            "http, name with an IPv6 address only": (
                "http", "%s:%d" % (IPV6_ONLY_NAME, ws.HTTP_PORT),
                private_hosts_prefix(self.hosts)),
        }
        with Nginx6(self.work, self.root, ca) as nginx:
            for name, (kind, host, prefix) in forms.items():
                with self.subTest(name):
                    self.fresh_installation()
                    status, output = self.run_updater(kind, host, "pub", prefix=prefix,
                                                      env=environment)
                    ns.check_installed(self, self.installation, status, output)
            paths = [request[3] for request in nginx.requests()]
        self.assertEqual(paths.count("/pub/update.rev"), len(forms), paths)

    def test_socks4_relay_cannot_carry_an_ipv6_target(self):
        with ns.Danted(self.work, ns.VSFTPD_ADDRESS), Vsftpd6(self.work, self.root) as ftp:
            for host in ("[::1]:21", "::1", IPV6_ONLY_NAME):
                with self.subTest(host):
                    prefix = private_hosts_prefix(self.hosts) if "." in host else ()
                    status, output = self.run_updater("ftp-socks", ns.DANTE_ADDRESS,
                                                      str(ns.DANTE_PORT), host, "pub",
                                                      prefix=prefix)
                    self.assertEqual(status, 1, output)
                    self.assertIn("Error: Could not reach update repository: "
                                  "socks4 cannot carry IPv6 host", output)
                    with open(os.path.join(self.installation, "current.rev")) as f:
                        self.assertEqual(f.read(), "1.0\n")
            # Refused before any connection: the server saw nobody.
            self.assertEqual(ftp.commands(), [])


if __name__ == "__main__":
    unittest.main()
