"""Web peers for the end-to-end tests of the http and https repositories:
a test certificate authority made with openssl at test time, nginx with its
own prefix, configuration, pid and log files in a scratch directory, squid
as a CONNECT proxy, and scripted peers for what no real server does (stop
sending, or cut a body short). Standard library only."""

import os
import socket
import subprocess
import threading

import net_servers as ns

WEB_ADDRESS = "127.0.15.10"          # nginx: http and https with the right certificate
WRONG_NAME_ADDRESS = "127.0.15.11"   # nginx: a certificate for another address
EXPIRED_ADDRESS = "127.0.15.12"      # nginx: an expired certificate
CONNECT_PROXY_ADDRESS = "127.0.15.13"
SCRIPTED_ADDRESS = "127.0.15.14"
HTTP_PORT = 8080
HTTPS_PORT = 8443
PROXY_PORT = 3128

# The updater built with a network time limit of two seconds (tests only).
SHORT_LIMIT_UPDATER = os.path.join(ns.BUILD_DIR, "short-limit-scanner-update")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class TestCa:
    """A certificate authority of its own and server certificates signed by
    it, all under `directory`; ca_file is what CURL_CA_BUNDLE names."""

    def __init__(self, directory):
        self.dir = os.path.join(directory, "ca")
        os.makedirs(self.dir)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", "2", "-subj", "/CN=scanner-update test CA", cwd=self.dir)
        self.ca_file = os.path.join(self.dir, "ca.pem")
        with open(os.path.join(self.dir, "index.txt"), "w"):
            pass
        with open(os.path.join(self.dir, "ca.conf"), "w") as f:
            f.write("\n".join([
                "[ca]", "default_ca = test", "[test]", "dir = " + self.dir,
                "database = $dir/index.txt", "new_certs_dir = $dir", "serial = $dir/serial",
                "certificate = $dir/ca.pem", "private_key = $dir/ca.key",
                "default_md = sha256", "policy = anything", "unique_subject = no",
                "copy_extensions = copy", "[anything]", "commonName = supplied", ""]))
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("01\n")

    def server_certificate(self, name, address, start="", end=""):
        """A key and a certificate for the IP address `address`, valid from
        now for two days unless `start` and `end` (YYYYMMDDHHMMSSZ) say
        otherwise; returns (certificate path, key path)."""
        key, request, certificate = name + ".key", name + ".csr", name + ".pem"
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
                "-subj", "/CN=" + address, "-addext", "subjectAltName=IP:" + address,
                cwd=self.dir)
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "2"]
        openssl("ca", "-batch", "-config", "ca.conf", "-notext", "-in", request,
                "-out", certificate, *dates, cwd=self.dir)
        return os.path.join(self.dir, certificate), os.path.join(self.dir, key)


class Nginx(ns.Server):
    """nginx in the foreground with everything of its own under
    workdir/nginx. Serves `root` over http and https on `address`
    (WEB_ADDRESS), the same root over https with a certificate for another
    address and with an expired one, basic authentication under /private/, and a redirect from
    https to http under /to-http/. The access log line of each request
    starts with its connection number and protocol."""

    name = "nginx"
    address = WEB_ADDRESS
    port = HTTPS_PORT

    def __init__(self, workdir, root, ca, htpasswd, address=WEB_ADDRESS, untrusted=True):
        """With `untrusted` false, only http and https on `address`."""
        self.address = address
        super().__init__(workdir)
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "temp"))
        self.log_path = os.path.join(self.dir, "access.log")
        temp = os.path.join(self.dir, "temp")

        def tls_server(address, certificate):
            return ["server {",
                    "  listen %s:%d ssl http2;" % (address, HTTPS_PORT),
                    "  ssl_certificate %s;" % certificate[0],
                    "  ssl_certificate_key %s;" % certificate[1],
                    "  root %s;" % root,
                    "  location /private/ {",
                    "    auth_basic \"scanner updates\";",
                    "    auth_basic_user_file %s;" % htpasswd,
                    "  }",
                    "  location ~ ^/to-http/(.*)$ {",
                    "    return 301 http://%s:%d/pub/$1;" % (address, HTTP_PORT),
                    "  }",
                    "}"]
        servers = tls_server(address, ca.server_certificate("right", address))
        if untrusted:
            servers += tls_server(WRONG_NAME_ADDRESS,
                                  ca.server_certificate("wrong-name", "127.0.15.99"))
            servers += tls_server(EXPIRED_ADDRESS, ca.server_certificate(
                "expired", EXPIRED_ADDRESS, "20200101000000Z", "20200102000000Z"))
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "worker_processes 1;",
                "error_log %s info;" % os.path.join(self.dir, "error.log"),
                "pid %s;" % os.path.join(self.dir, "nginx.pid"),
                "events { worker_connections 64; }",
                "http {",
                "  log_format conn '$connection $server_protocol $request_method $uri $status "
                "$body_bytes_sent $remote_user';",
                "  access_log %s conn;" % self.log_path,
                "  client_body_temp_path %s/body;" % temp,
                "  proxy_temp_path %s/proxy;" % temp,
                "  fastcgi_temp_path %s/fastcgi;" % temp,
                "  uwsgi_temp_path %s/uwsgi;" % temp,
                "  scgi_temp_path %s/scgi;" % temp,
                "  keepalive_requests 1000;",
                "  server {",
                "    listen %s:%d;" % (address, HTTP_PORT),
                "    root %s;" % root,
                "  }",
                *servers,
                "}", ""]))

    def command(self):
        return ["nginx", "-p", self.dir, "-c", self.conf, "-e",
                os.path.join(self.dir, "error.log"), "-g", "daemon off;"]

    def requests(self):
        """The access log as (connection, protocol, method, path, status,
        bytes, user) tuples. nginx writes each line when its request is over."""
        with open(self.log_path) as f:
            return [tuple(line.split()) for line in f if line.strip()]


class ConnectSquid(ns.Squid):
    """squid on CONNECT_PROXY_ADDRESS:PROXY_PORT that tunnels CONNECT
    requests to the https port of nginx and nothing else."""

    address = CONNECT_PROXY_ADDRESS
    port = PROXY_PORT
    allowed_port = HTTPS_PORT

    def __init__(self, workdir):
        super().__init__(workdir)
        with open(self.conf) as f:
            conf = f.read()
        conf = conf.replace("acl ftp_port port %d" % self.allowed_port,
                            "acl ftp_port port %d\nacl CONNECT method CONNECT" % self.allowed_port)
        conf = conf.replace("http_access allow client loopback ftp_port",
                            "http_access allow CONNECT client loopback ftp_port")
        with open(self.conf, "w") as f:
            f.write(conf)


class ScriptedWebPeer:
    """A listener on `address` (SCRIPTED_ADDRESS unless given):HTTP_PORT whose connections, one after
    another, read one request head each and get `answer(path)` back: bytes to
    send, then `hold` tells whether to keep the connection open (silent)
    until the client hangs up. Every wait is bounded."""

    def __init__(self, answer, address=SCRIPTED_ADDRESS):
        self.answer = answer
        self.paths = []
        self.connected = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, HTTP_PORT))
        self.listener.listen(8)
        self.listener.settimeout(60)
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        # Wakes the accept that waits in the thread (closing would not).
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=70)

    def serve(self):
        try:
            while True:
                connection, _ = self.listener.accept()
                with connection:
                    self.connected.set()
                    connection.settimeout(60)
                    head = b""
                    while b"\r\n\r\n" not in head and len(head) < 65536:
                        got = connection.recv(4096)
                        if not got:
                            break
                        head += got
                    if not head:
                        continue
                    words = head.split(b" ")
                    if len(words) < 3:  # not an HTTP request (a TLS handshake)
                        continue
                    path = words[1].decode(errors="replace")
                    self.paths.append(path)
                    data, hold = self.answer(path)
                    connection.sendall(data)
                    if hold:
                        # Silent until the client gives up and hangs up.
                        while connection.recv(4096):
                            pass
        except OSError:
            return


def make_htpasswd(path, user, password):
    """An htpasswd file with one user (apr1 hash by openssl)."""
    hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                            capture_output=True, text=True).stdout.strip()
    with open(path, "w") as f:
        f.write("%s:%s\n" % (user, hashed))
    os.chmod(path, 0o644)
