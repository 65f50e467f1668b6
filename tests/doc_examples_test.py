"""The documentation's examples, run: every fenced code block of README.md
and doc/*.md, by the kind its info string names (see doc/developing.md,
"The documentation's examples are tests"):

- console: each "$ " line runs in bash in a scratch world whose host paths
  (/opt/scanner, /srv, /etc/scanner, /var/log, ...) lie in a temporary
  directory and whose example hosts are real servers on loopback addresses
  (pyftpdlib, nginx, dante, squid); the lines after it are its expected
  output, "..." standing for any lines (alone) or any text (in a line); a
  command shown without output must exit 0;
- mirrors: a mirror list, written where its first comment says and read by
  the updater; sh: /etc/default/scanner-update, loaded as systemd would and
  checked by the service's own check; crontab: each entry's command runs;
  nginx, squid: loaded by nginx -t and squid -k parse; yaml: alert rules,
  checked and unit-tested with promtool;
- text, or a block marked <!-- not run: reason --> on the line before it:
  shown only. Such blocks must stay few.

The blocks of README.md and then of each guide run in order in one world,
so that the documentation reads as one session. Also checks that every
local link leads to a file and heading that exist, that every guide is
reachable from README.md, and that the manual pages name guides that
exist. Standard library only."""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_servers as ns  # noqa: E402
import update_fixtures as uf  # noqa: E402
import web_servers as ws  # noqa: E402

SOURCE_DIR = os.path.abspath(os.environ.get("SOURCE_DIR") or
                             os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD_DIR = os.path.abspath(uf.BUILD_DIR)
# README.md first, then the guides in the order a reader meets them; a guide
# not named here runs after these.
DOCUMENT_ORDER = ["README.md", "doc/administering.md", "doc/monitoring.md",
                  "doc/recovering.md", "doc/publishing.md", "doc/developing.md"]
# The example hosts of the documentation and the loopback addresses of the
# servers that stand for them.
HOSTS = {
    "updates.example.org": "127.0.33.10",  # FTP (pyftpdlib), http and https (nginx)
    "mirror.example.org": "127.0.33.11",   # https on 443 and 8443 (nginx)
    "relay": "127.0.33.12",                # a SOCKS relay on 1080 (dante)
    "proxy": "127.0.33.13",                # WWW proxy on 80, CONNECT proxy on 3128 (squid)
}
FTP_LOGIN = ("scanner", "secret")
# Host paths that the examples name and that lie in the world.
HOST_PATHS = ["/opt/scanner", "/srv", "/etc/scanner", "/etc/default/scanner-update",
              "/var/log", "/var/lib/prometheus", "/var/cache/nginx", "/var/spool/squid"]
COMMAND_TIMEOUT = 180
NOT_RUN = re.compile(r"^<!-- not run: (.+) -->$")
FENCE = re.compile(r"^```(\S*)\s*$")
# At most this share of all blocks may be marked as not run.
MOST_NOT_RUN = 0.25


class Block:
    def __init__(self, document, line, kind, lines, not_run):
        self.document, self.line, self.kind = document, line, kind
        self.lines, self.not_run = lines, not_run

    def where(self):
        return "%s:%d" % (self.document, self.line)


def read_blocks(document):
    """The fenced code blocks of `document` (a path below SOURCE_DIR)."""
    with open(os.path.join(SOURCE_DIR, document)) as f:
        lines = f.read().split("\n")
    blocks, at, previous = [], 0, ""
    while at < len(lines):
        opening = FENCE.match(lines[at])
        if not opening:
            if lines[at].strip():
                previous = lines[at].strip()
            at += 1
            continue
        end = at + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        marked = NOT_RUN.match(previous)
        blocks.append(Block(document, at + 1, opening.group(1), lines[at + 1:end],
                            marked.group(1) if marked else None))
        previous, at = "", end + 1
    return blocks


def documents():
    found = ["README.md"] + sorted("doc/" + name for name in
                                   os.listdir(os.path.join(SOURCE_DIR, "doc"))
                                   if name.endswith(".md"))
    ordered = [d for d in DOCUMENT_ORDER if d in found]
    return ordered + [d for d in found if d not in ordered]


def expected_pattern(lines):
    """A regular expression for output lines: a line "..." stands for any
    lines, "..." within a line for any text."""
    pattern = ""
    for line in lines:
        if line.strip() == "...":
            pattern += r"(?:[^\n]*\n)*?"
        else:
            pattern += r"[^\n]*?".join(re.escape(part) for part in line.rstrip().split("...")) + r"\n"
    return pattern


def output_matches(expected, actual):
    text = "".join(line.rstrip() + "\n" for line in actual.splitlines())
    return re.fullmatch(expected_pattern(expected), text) is not None


def console_commands(block):
    """(command, expected output lines) of each "$ " line of a console block."""
    commands = []
    for line in block.lines:
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif commands:
            commands[-1][1].append(line)
        elif line.strip():
            raise AssertionError("%s: a console block starts with a \"$ \" line" % block.where())
    return commands


class World:
    """The scratch host the examples run on: an installation of the built
    programs in opt/scanner, make-update and the viewer's link on PATH,
    directories for the other host paths, and a home directory to run in."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root)
        os.chmod(root, 0o755)
        self.home = self.path("/home/admin")
        inst = self.path("/opt/scanner")
        uf.make_installation(inst, None, tools=uf.WITH_VIEWER)
        os.makedirs(self.path("/usr/bin"))
        os.makedirs(self.path("/usr/sbin"))
        shutil.copy2(uf.build_tool("make-update"), self.path("/usr/bin/make-update"))
        os.symlink(os.path.join(inst, uf.VIEWER), self.path("/usr/sbin/" + uf.VIEWER))
        for directory in ("/srv/ftp", "/etc/scanner", "/var/log", "/tmp", "/home/admin",
                          "/var/lib/prometheus/node-exporter"):
            os.makedirs(self.path(directory), exist_ok=True)
            os.chmod(self.path(directory), 0o755)
        # The developer's build, as `build` in the directory the examples run in.
        os.symlink(BUILD_DIR, os.path.join(self.home, "build"))
        self.host_paths = re.compile(r"(?<![\w./~-])(%s)(?=[/\s\"';:)]|$)" % "|".join(
            re.escape(p) for p in sorted(HOST_PATHS, key=len, reverse=True)))
        self.host_names = re.compile(r"(?<![\w.-])(%s)(?![\w-]|\.\w)" % "|".join(
            re.escape(name) for name in HOSTS))

    def path(self, host_path):
        return self.root + host_path

    def to_world(self, text):
        """`text` with the host's paths moved into the world and the example
        hosts replaced by the addresses of their servers."""
        text = self.host_paths.sub(lambda m: self.root + m.group(1), text)
        return self.host_names.sub(lambda m: HOSTS[m.group(1)], text)

    def from_world(self, text):
        """Output as it would read on the host itself."""
        text = text.replace(self.root, "")
        for name, address in HOSTS.items():
            text = re.sub(r"(?<![\d.])%s(?![\d])" % re.escape(address), name, text)
        return text

    def environment(self, ca_file):
        env = {name: value for name, value in os.environ.items()
               if not name.lower().endswith("_proxy") and name not in ("CURL_CA_BUNDLE",)}
        env.update(PATH=":".join([self.path("/usr/sbin"), self.path("/usr/bin"),
                                  "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]),
                   HOME=self.home, TMPDIR=self.path("/tmp"), LC_ALL="C.UTF-8", TZ="UTC",
                   NO_COLOR="1", SSL_CERT_FILE=ca_file)
        return env

    def run(self, command, env):
        """Runs a command line of the documentation; (status, output)."""
        done = subprocess.run(["bash", "-c", self.to_world(command)], cwd=self.home, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=COMMAND_TIMEOUT)
        return done.returncode, self.from_world(done.stdout)


class DocNginx(ns.Server):
    """nginx serving srv/ftp of the world as updates.example.org (http on
    80, https on 443) and as mirror.example.org (https on 443 and 8443)."""

    name = "nginx"
    address = HOSTS["mirror.example.org"]
    port = 8443

    def __init__(self, workdir, root, ca):
        super().__init__(workdir)
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "temp"))
        self.log_path = os.path.join(self.dir, "error.log")
        servers = ["server { listen %s:80; root %s; }" % (HOSTS["updates.example.org"], root)]
        for host, ports in (("updates.example.org", (443,)), ("mirror.example.org", (443, 8443))):
            address = HOSTS[host]
            certificate, key = ca.server_certificate(host, address)
            listens = " ".join("listen %s:%d ssl;" % (address, port) for port in ports)
            servers.append("server { %s ssl_certificate %s; ssl_certificate_key %s; root %s; }"
                           % (listens, certificate, key, root))
        temp = os.path.join(self.dir, "temp")
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "worker_processes 1;", "error_log %s;" % self.log_path,
                "pid %s;" % os.path.join(self.dir, "nginx.pid"),
                "events { worker_connections 64; }", "http {",
                "  access_log off;",
                *["  %s_temp_path %s/%s;" % (kind, temp, kind)
                  for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")],
                *servers, "}", ""]))

    def command(self):
        return ["nginx", "-p", self.dir, "-c", self.conf, "-e", self.log_path,
                "-g", "daemon off;"]


class DocFtpd(ns.Pyftpd):
    address = HOSTS["updates.example.org"]


class DocRelay(ns.Danted):
    address = HOSTS["relay"]


class DocProxy(ns.Squid):
    address = HOSTS["proxy"]


class DocConnectProxy(ws.ConnectSquid):
    address = HOSTS["proxy"]
    allowed_port = 8443


def alert_rule_tests(rules_file, rules_text):
    """A promtool unit-test file for the documented alert rules: a fleet of
    three hosts that the node exporter job scrapes, one healthy, one whose
    runs fail from the second hour on, one where the updater never ran, and
    a signed repository whose index expires on the third day."""
    severity, summary = {}, {}
    for chunk in rules_text.split("- alert:")[1:]:
        name = chunk.split()[0]
        found = re.search(r"severity:\s*([\w-]+)", chunk)
        severity[name] = found.group(1) if found else None
        found = re.search(r'summary:\s*"([^"]*)"', chunk)
        summary[name] = found.group(1) if found else None

    def alert(name, instance, at):
        if not instance:
            return "      - eval_time: %s\n        alertname: %s\n        exp_alerts: []\n" % (
                at, name)
        labels = {"job": "node", "instance": instance}
        if severity.get(name):
            labels["severity"] = severity[name]
        text = "      - eval_time: %s\n        alertname: %s\n        exp_alerts:\n" % (at, name)
        text += "          - exp_labels: {%s}\n" % ", ".join("%s: %s" % item
                                                         for item in sorted(labels.items()))
        if summary.get(name) is not None:
            shown = summary[name].replace("{{ $labels.instance }}", instance)
            text += "            exp_annotations: {summary: \"%s\"}\n" % shown
        return text

    def series(name, instance, values):
        return "      - series: '%s{job=\"node\",instance=\"%s\"}'\n        values: '%s'\n" % (
            name, instance, values)

    hours = 80
    text = "rule_files: [%s]\nevaluation_interval: 1h\ntests:\n  - interval: 1h\n" % rules_file
    text += "    input_series:\n"
    for instance in ("healthy", "failing", "never-ran"):
        text += series("up", instance, "1x%d" % hours)
    for instance in ("healthy", "failing"):
        text += series("scanner_update_last_run_timestamp_seconds", instance,
                       "0+3600x%d" % hours)
    text += series("scanner_update_last_success_timestamp_seconds", "healthy", "0+3600x%d" % hours)
    text += series("scanner_update_last_success_timestamp_seconds", "failing", "0x%d" % hours)
    text += series("scanner_update_last_run_success", "healthy", "1x%d" % hours)
    text += series("scanner_update_last_run_success", "failing", "1 0x%d" % (hours - 1))
    text += series("scanner_update_unknown_revision", "healthy", "0x%d" % hours)
    # Expires 72 hours after the start: within 3 days of it from the start on.
    text += series("scanner_update_index_expiry_timestamp_seconds", "healthy",
                   "%dx%d" % (72 * 3600, hours))
    text += "    alert_rule_test:\n"
    # One failed night is no alert yet; a day and more of failures is.
    text += alert("ScannerUpdateFailing", None, "3h")
    text += alert("ScannerUpdateFailing", "failing", "30h")
    text += alert("ScannerUpdateStalled", None, "30h")
    text += alert("ScannerUpdateStalled", "failing", "50h")
    text += alert("ScannerUpdateNeverRan", "never-ran", "50h")
    text += alert("ScannerUpdateIndexExpiring", "healthy", "50h")
    return text


class DocumentationExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="doc-examples.")
        os.chmod(cls.scratch, 0o755)
        cls.world = World(os.path.join(cls.scratch, "world"))
        servers = os.path.join(cls.scratch, "servers")
        os.makedirs(servers)
        ca = ws.TestCa(servers)
        shutil.copy(ca.ca_file, cls.world.path("/etc/scanner/mirror-ca.pem"))
        cls.env = cls.world.environment(ca.ca_file)
        cls.stack = contextlib.ExitStack()
        try:
            ftp_root = cls.world.path("/srv/ftp")
            cls.stack.enter_context(DocFtpd(cls.new_dir(servers, "ftp"), ftp_root, *FTP_LOGIN))
            cls.stack.enter_context(DocNginx(cls.new_dir(servers, "web"), ftp_root, ca))
            cls.stack.enter_context(DocRelay(cls.new_dir(servers, "relay"),
                                             HOSTS["updates.example.org"]))
            cls.stack.enter_context(DocProxy(cls.new_dir(servers, "proxy")))
            cls.stack.enter_context(DocConnectProxy(cls.new_dir(servers, "connect")))
        except BaseException:
            cls.stack.close()
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @staticmethod
    def new_dir(parent, name):
        directory = os.path.join(parent, name)
        os.makedirs(directory)
        os.chmod(directory, 0o755)
        return directory

    def scratch_file(self, name, text, mode=0o644):
        path = os.path.join(tempfile.mkdtemp(dir=self.scratch), name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def run_tool(self, *words, **options):
        return subprocess.run(list(words), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=COMMAND_TIMEOUT, **options)

    def fresh_installation(self, revision):
        return uf.make_installation(tempfile.mkdtemp(dir=self.scratch), revision,
                                    tools=uf.WITH_VIEWER)

    def installed_revision(self):
        with open(self.world.path("/opt/scanner/current.rev")) as f:
            return f.read().strip()

    # One method per kind of block. Each fails with the block's place.

    def check_console(self, block):
        for command, expected in console_commands(block):
            status, output = self.world.run(command, self.env)
            if os.environ.get("DOC_EXAMPLES_SHOW"):  # for writing the expected output
                sys.stderr.write("%s: $ %s\n%s[%d]\n" % (block.where(), command, output, status))
            shown = "%s: $ %s\n(exit status %d)\n%s" % (block.where(), command, status, output)
            if expected:
                self.assertTrue(output_matches(expected, output),
                                shown + "--- expected:\n" + "\n".join(expected))
            else:
                self.assertEqual(status, 0, shown)

    def check_mirrors(self, block):
        first = block.lines[0]
        self.assertTrue(first.startswith("# /"), block.where() + ": name the file in line 1")
        path = self.world.path(first.split()[1].rstrip(":"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(self.world.to_world("\n".join(block.lines) + "\n"))
        os.chmod(path, 0o600)
        # The updater reads it, in a retrieve-only run through the list, and
        # so does the viewer, in a look ahead.
        installation = self.fresh_installation("1.0")
        done = uf.run_updater(installation, "-v", "-r", "retrieved", "mirrors", path,
                              env=self.env, cwd=installation, merge_errors=True)
        output = self.world.from_world(done.stdout)
        self.assertNotIn("unusable mirror list", output, block.where())
        self.assertIn("All files retrieved", output, block.where() + "\n" + output)
        done = uf.run_viewer(installation, "--pending", "mirrors", path, env=self.env,
                             cwd=installation, merge_errors=True)
        self.assertEqual(done.returncode, 100, block.where() + "\n" + done.stdout)

    def check_sh(self, block):
        """An /etc/default/scanner-update: loaded as systemd's
        EnvironmentFile= would (the shell's own reading of the
        assignments), passed by the service's check, and taken by the
        viewer."""
        path = self.scratch_file("scanner-update", "\n".join(block.lines) + "\n", 0o600)
        loaded = self.run_tool("/bin/sh", "-c", 'set -a; . "$1"; printf %s "$SCANNER_UPDATE_ARGS"',
                               "sh", path)
        self.assertEqual(loaded.returncode, 0, block.where() + loaded.stdout)
        arguments = loaded.stdout
        self.assertTrue(arguments, block.where() + ": sets no SCANNER_UPDATE_ARGS")
        with open(os.path.join(SOURCE_DIR, "packaging", "scanner-update.service.in")) as f:
            check = re.search(r"^ExecStartPre=/bin/sh -c '(.*)'$", f.read(), re.M).group(1)
        checked = self.run_tool("/bin/sh", "-c", check.replace("$$", "$"),
                                env=dict(self.env, SCANNER_UPDATE_ARGS=arguments))
        self.assertEqual(checked.returncode, 0, block.where() + checked.stdout)
        installation = self.fresh_installation(self.installed_revision())
        done = uf.run_viewer(installation, "--pending", *self.world.to_world(arguments).split(),
                             env=self.env, cwd=installation)
        self.assertIn(done.returncode, (0, 100), block.where() + done.stdout + done.stderr)

    def check_crontab(self, block):
        field = r"(\*|\d+(-\d+)?(,\d+(-\d+)?)*)(/\d+)?"
        system_table = any("/etc/cron.d/" in line for line in block.lines)
        entries = [line for line in block.lines if line.strip() and not line.startswith("#")]
        self.assertTrue(entries, block.where())
        for entry in entries:
            words = entry.split()
            times, rest = words[:5], words[5:]
            for word in times:
                self.assertRegex(word, "^%s$" % field, block.where() + ": " + entry)
            if system_table:
                self.assertEqual(rest[0], "root", block.where() + ": the user field")
                rest = rest[1:]
            command = entry.split(None, 5 + system_table)[-1]
            status, output = self.world.run(command, self.env)
            # cron mails the output: a good run has none.
            self.assertEqual((status, output), (0, ""), block.where() + ": " + command)

    def check_systemd(self, block):
        """A drop-in for a packaged unit, verified with systemd-analyze
        beside the units the build configured (the installation moved into
        the world, the manual pages of doc/ on MANPATH)."""
        first = block.lines[0]
        found = re.match(r"^# /etc/systemd/system/(scanner-update\.(?:service|timer))\.d/"
                         r"([\w-]+\.conf)$", first)
        self.assertTrue(found, block.where() + ": name the drop-in in line 1")
        unit, name = found.groups()
        units = tempfile.mkdtemp(dir=self.scratch)
        for packaged in ("scanner-update.service", "scanner-update.timer"):
            with open(os.path.join(BUILD_DIR, "packaging", packaged)) as f:
                text = f.read().replace("/opt/scanner", self.world.path("/opt/scanner"))
            with open(os.path.join(units, packaged), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(units, unit + ".d"))
        with open(os.path.join(units, unit + ".d", name), "w") as f:
            f.write("\n".join(block.lines) + "\n")
        manpath = os.path.join(units, "man")
        for page in os.listdir(os.path.join(SOURCE_DIR, "doc")):
            if re.search(r"\.[18]$", page):
                section = os.path.join(manpath, "man" + page[-1])
                os.makedirs(section, exist_ok=True)
                shutil.copy(os.path.join(SOURCE_DIR, "doc", page), section)
        done = subprocess.run(["systemd-analyze", "verify", os.path.join(units, unit)],
                              capture_output=True, text=True, timeout=COMMAND_TIMEOUT,
                              env=dict(os.environ, MANPATH=manpath))
        self.assertEqual((done.returncode, done.stderr), (0, ""), block.where())

    def check_nginx(self, block):
        directory = tempfile.mkdtemp(dir=self.scratch)
        temp = os.path.join(directory, "temp")
        os.makedirs(temp)
        conf = os.path.join(directory, "nginx.conf")
        os.makedirs(self.world.path("/var/cache/nginx"), exist_ok=True)
        with open(conf, "w") as f:
            f.write("\n".join([
                "pid %s/nginx.pid;" % directory, "error_log %s/error.log;" % directory,
                "events { }", "http {",
                *["%s_temp_path %s/%s;" % (kind, temp, kind)
                  for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")],
                self.world.to_world("\n".join(block.lines)), "}", ""]))
        done = self.run_tool("nginx", "-t", "-p", directory, "-c", conf, "-e",
                             os.path.join(directory, "error.log"))
        self.assertEqual(done.returncode, 0, block.where() + "\n" + done.stdout)

    def check_squid(self, block):
        conf = self.scratch_file("squid.conf", self.world.to_world("\n".join(block.lines)) + "\n")
        done = self.run_tool("squid", "-k", "parse", "-f", conf)
        self.assertEqual(done.returncode, 0, block.where() + "\n" + done.stdout)
        self.assertNotRegex(done.stdout, r"(?i)\b(error|fatal|bungled)\b",
                            block.where() + "\n" + done.stdout)

    def check_yaml(self, block):
        rules_text = "\n".join(block.lines) + "\n"
        rules = self.scratch_file("scanner-update.rules.yml", rules_text)
        checked = self.run_tool("promtool", "check", "rules", rules)
        self.assertEqual(checked.returncode, 0, block.where() + "\n" + checked.stdout)
        tests = os.path.join(os.path.dirname(rules), "tests.yml")
        with open(tests, "w") as f:
            f.write(alert_rule_tests(os.path.basename(rules), rules_text))
        tested = self.run_tool("promtool", "test", "rules", tests, cwd=os.path.dirname(rules))
        self.assertEqual(tested.returncode, 0, block.where() + "\n" + tested.stdout)

    def test_every_example_runs(self):
        all_blocks = [block for document in documents() for block in read_blocks(document)]
        not_run = [block for block in all_blocks if block.not_run]
        self.assertLessEqual(len(not_run), MOST_NOT_RUN * len(all_blocks),
                             "too many blocks marked as not run: " +
                             ", ".join(block.where() for block in not_run))
        for block in all_blocks:
            if block.not_run:
                continue
            if block.kind == "text":
                continue
            check = getattr(self, "check_" + block.kind, None)
            self.assertIsNotNone(check, "%s: a block of kind %r is neither run nor marked "
                                 "<!-- not run: reason -->" % (block.where(), block.kind))
            check(block)


def heading_anchors(document):
    """The anchors GitHub gives the headings of a Markdown file."""
    anchors, counts, fenced = set(), {}, False
    with open(document) as f:
        for line in f:
            if line.startswith("```"):
                fenced = not fenced
            if fenced or not line.startswith("#"):
                continue
            title = line.lstrip("#").strip()
            slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
            seen = counts.get(slug, 0)
            counts[slug] = seen + 1
            anchors.add(slug if seen == 0 else "%s-%d" % (slug, seen))
    return anchors


def local_links(document):
    """(target path, anchor) of every local link of a Markdown file,
    outside code."""
    with open(document) as f:
        text = re.sub(r"(?ms)^```.*?^```", "", f.read())
    text = re.sub(r"`[^`\n]*`", "", text)
    links = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
        links.append((path, anchor))
    return links


class DocumentationLinks(unittest.TestCase):
    def test_every_local_link_leads_somewhere(self):
        for document in documents():
            for path, anchor in local_links(os.path.join(SOURCE_DIR, document)):
                with self.subTest(document=document, target=path, anchor=anchor):
                    self.assertTrue(os.path.exists(path))
                    if anchor:
                        self.assertIn(anchor, heading_anchors(path))

    def test_every_guide_is_reachable_from_the_readme(self):
        readme = os.path.join(SOURCE_DIR, "README.md")
        reached, waiting = {readme}, [readme]
        while waiting:
            for path, _ in local_links(waiting.pop()):
                if path.endswith(".md") and path not in reached and os.path.exists(path):
                    reached.add(path)
                    waiting.append(path)
        for document in documents():
            self.assertIn(os.path.join(SOURCE_DIR, document), reached, document)

    def test_every_guide_opens_with_its_readers(self):
        for document in documents()[1:]:
            with open(os.path.join(SOURCE_DIR, document)) as f:
                opening = f.read().split("\n\n")[1]
            self.assertRegex(opening, r"^For ", document)

    def test_the_readme_is_a_front_door(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            self.assertLessEqual(len(f.read().splitlines()), 200)

    def test_the_manual_pages_name_guides_that_exist(self):
        doc = os.path.join(SOURCE_DIR, "doc")
        for page in sorted(name for name in os.listdir(doc) if re.search(r"\.[18]$", name)):
            with open(os.path.join(doc, page)) as f:
                named = re.findall(r"^\.Pa (doc/[\w-]+\.md)", f.read(), re.M)
            with self.subTest(page=page):
                self.assertTrue(named, "SEE ALSO names no guide")
                for guide in named:
                    self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, guide)), guide)


if __name__ == "__main__":
    unittest.main()
