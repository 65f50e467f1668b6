"""What a scanner host gets: the tree that `cmake --install` lays out (with
--prefix and with DESTDIR), the Debian package built by cpack (its contents,
control data and conffile), the demonstration update run from each tree,
the manual pages (lint-clean with mandoc) and the systemd units (verified
with systemd-analyze)."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_helpers as vh  # noqa: E402

SCANNER_DIR = "opt/scanner"
UNIT_DIR = "lib/systemd/system"
MAN_PAGES = {"man1": ["make-update.1"],
             "man8": ["add_db.8", "scanner-update-view.8", "scanner-update.8"]}
# Every file of a host tree, with its permission bits.
EXPECTED_FILES = {
    SCANNER_DIR + "/scanner-update": 0o755,
    SCANNER_DIR + "/scanner-update-view": 0o755,
    SCANNER_DIR + "/add_db": 0o755,
    "usr/bin/make-update": 0o755,
    UNIT_DIR + "/scanner-update.service": 0o644,
    UNIT_DIR + "/scanner-update.timer": 0o644,
    "etc/default/scanner-update": 0o600,
    # The front end on the administrator's PATH.
    "usr/sbin/scanner-update-view": "-> /opt/scanner/scanner-update-view",
}
EXPECTED_FILES["usr/share/doc/scanner-update/examples/scanner-update.rules.yml"] = 0o644
EXPECTED_FILES.update({"usr/share/bash-completion/completions/" + command: 0o644
                       for command in ("scanner-update-view", "make-update")})
EXPECTED_FILES.update({"usr/share/man/%s/%s" % (section, page): 0o644
                       for section, pages in MAN_PAGES.items() for page in pages})
RUN_TIMEOUT = 300


def project_version():
    with open(os.path.join(vh.SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(scanner-update\s+VERSION\s+(\S+)", f.read()).group(1)


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          **options)


def tree_files(root):
    """Relative path -> permission bits of every file below root ("-> target"
    for a symbolic link)."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                files[os.path.relpath(path, root)] = "-> " + os.readlink(path)
            else:
                files[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return files


class HostTrees(unittest.TestCase):
    """Builds the three trees once: installed with --prefix, installed with
    DESTDIR, and unpacked from the .deb."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="scanner-update-packaging.")
        cls.trees = {}
        prefix = os.path.join(cls.scratch, "prefix")
        installed = run(["cmake", "--install", vh.BUILD_DIR, "--prefix", prefix])
        assert installed.returncode == 0, installed.stderr
        cls.trees["prefix"] = prefix
        destdir = os.path.join(cls.scratch, "destdir")
        installed = run(["cmake", "--install", vh.BUILD_DIR, "--prefix", "/"],
                        env=dict(os.environ, DESTDIR=destdir))
        assert installed.returncode == 0, installed.stderr
        cls.trees["destdir"] = destdir
        packages = os.path.join(cls.scratch, "packages")
        cls.cpack = run(["cpack", "-G", "DEB", "--config",
                         os.path.join(vh.BUILD_DIR, "CPackConfig.cmake"), "-B", packages])
        assert cls.cpack.returncode == 0, cls.cpack.stdout + cls.cpack.stderr
        debs = [name for name in os.listdir(packages) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(packages, debs[0])
        unpacked = os.path.join(cls.scratch, "deb-root")
        extracted = run(["dpkg", "-x", cls.deb, unpacked])
        assert extracted.returncode == 0, extracted.stderr
        cls.trees["deb"] = unpacked

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_every_tree_holds_the_files_of_a_host(self):
        for name, root in self.trees.items():
            with self.subTest(tree=name):
                self.assertEqual(tree_files(root), EXPECTED_FILES)

    def test_the_package_lists_the_same_files(self):
        listing = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, _, _, _, _, path = line.split(None, 5)
            if mode.startswith("-"):
                bits = sum(1 << (8 - i) for i, c in enumerate(mode[1:10]) if c != "-")
                files[os.path.normpath(path)] = bits
            elif mode.startswith("l"):
                link, target = path.split(" -> ")
                files[os.path.normpath(link)] = "-> " + target
        self.assertEqual(files, EXPECTED_FILES)

    def test_package_control_data(self):
        fields = {}
        for field in ("Package", "Version", "Architecture", "Depends", "Section"):
            shown = run(["dpkg-deb", "-f", self.deb, field])
            fields[field] = shown.stdout.strip()
        architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(fields["Package"], "scanner-update")
        self.assertEqual(fields["Version"], project_version())
        self.assertEqual(fields["Architecture"], architecture)
        self.assertEqual(fields["Section"], "admin")
        self.assertEqual(os.path.basename(self.deb),
                         "scanner-update_%s_%s.deb" % (project_version(), architecture))
        # Computed from the shared libraries the programs link.
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for library in ("libc6", "libminizip1", "libmd0", "libstdc++6", "zlib1g"):
            self.assertIn(library, depends)
        # Loaded at run time, so named by hand.
        for library in ("libcurl4", "libsodium23"):
            self.assertIn(library, depends)
        control = os.path.join(self.scratch, "control")
        extracted = run(["dpkg-deb", "-e", self.deb, control])
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/scanner-update"])

    def test_the_demonstration_update_runs_from_every_tree(self):
        version = project_version()
        for name, root in self.trees.items():
            with self.subTest(tree=name):
                installation = os.path.join(root, SCANNER_DIR)
                demo = run(["bash", os.path.join(vh.SOURCE_DIR, "scripts", "demo-update.sh"),
                            installation, os.path.join(root, "usr/bin/make-update"),
                            os.path.join(self.scratch, "demo-" + name)])
                self.assertEqual(demo.returncode, 0, demo.stdout[-2000:] + demo.stderr)
                self.assertTrue(demo.stdout.endswith(
                    "\nUpdate finished.  Current version is 1.3\n"), demo.stdout[-500:])
                with open(os.path.join(installation, "current.rev")) as f:
                    self.assertEqual(f.read(), "1.3\n")
                viewer = os.path.join(installation, "scanner-update-view")
                status = run([viewer, "--status"])
                self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
                self.assertIn("\nInstalled revision: 1.3\n", status.stdout)
                versions = run([viewer, "--version"])
                self.assertEqual(versions.stdout, "scanner-update-view %s\nscanner-update %s\n"
                                 % (version, version))
                # Nothing more to do: the viewer's status is 0, in silence.
                quiet = run([viewer, "--quiet", "file",
                             os.path.join(self.scratch, "demo-" + name, "repository")])
                self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (0, "", ""))

    def test_the_installed_units_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            print("systemd-analyze is not installed (package systemd): units not verified")
            self.skipTest("systemd-analyze is not installed")
        for name, root in self.trees.items():
            with self.subTest(tree=name):
                units = os.path.join(self.scratch, "units-" + name)
                os.makedirs(units)
                # The installed units, with the installation directory moved
                # to where this tree has it, so that the programs they start
                # exist.
                for unit in ("scanner-update.service", "scanner-update.timer"):
                    with open(os.path.join(root, UNIT_DIR, unit)) as f:
                        text = f.read()
                    if unit.endswith(".service"):
                        self.assertIn("/opt/scanner/scanner-update-view ", text)
                    with open(os.path.join(units, unit), "w") as f:
                        f.write(text.replace("/opt/scanner", os.path.join(root, SCANNER_DIR)))
                env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
                verified = run([analyze, "verify", os.path.join(units, "scanner-update.service"),
                                os.path.join(units, "scanner-update.timer")], env=env)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertEqual(verified.stderr, "")
        # The check has teeth: a service whose program is missing fails.
        broken = os.path.join(self.scratch, "units-broken")
        os.makedirs(broken)
        with open(os.path.join(self.trees["deb"], UNIT_DIR, "scanner-update.service")) as f:
            text = f.read().replace("/opt/scanner", os.path.join(self.scratch, "nowhere"))
        with open(os.path.join(broken, "scanner-update.service"), "w") as f:
            f.write(text)
        failed = run([analyze, "verify", os.path.join(broken, "scanner-update.service")],
                     env=dict(os.environ, MANPATH=os.path.join(self.trees["deb"], "usr/share/man")))
        self.assertNotEqual(failed.returncode, 0)

    def test_the_service_runs_the_viewer_unattended(self):
        with open(os.path.join(self.trees["deb"], UNIT_DIR, "scanner-update.service")) as f:
            service = f.read()
        settings = dict(line.split("=", 1) for line in service.splitlines()
                        if "=" in line and not line.startswith("#"))
        self.assertEqual(settings["Type"], "oneshot")
        self.assertEqual(settings["EnvironmentFile"], "/etc/default/scanner-update")
        words = settings["ExecStart"].split()
        self.assertEqual((words[0], words[-1]),
                         ("/opt/scanner/scanner-update-view", "$SCANNER_UPDATE_ARGS"), words)
        options = words[1:-1]
        self.assertEqual(options[0], "--quiet", options)
        self.assertTrue(options[options.index("--log") + 1].startswith("/var/log/scanner-update/"))
        # Every finished run prunes: the backups of the last three steps stay.
        self.assertEqual(options[options.index("--keep-backups") + 1], "3")
        self.assertEqual(settings["ProtectSystem"], "strict")
        # A start timeout in hours: nothing holds the installation lock for ever.
        self.assertRegex(settings.get("TimeoutStartSec", ""), r"^[1-9][0-9]*h$")
        # The metrics file lies in the node exporter's textfile directory, the
        # one path besides the installation that the service may write, and
        # only when it exists ("-"); the viewer skips it then too.
        metrics = words[words.index("--metrics") + 1]
        self.assertEqual(metrics, "-/var/lib/prometheus/node-exporter/scanner-update.prom")
        self.assertEqual(settings["ReadWritePaths"].split(),
                         ["/opt/scanner", os.path.dirname(metrics)])
        self.assertEqual((settings["PrivateTmp"], settings["NoNewPrivileges"]), ("yes", "yes"))
        with open(os.path.join(self.trees["deb"], UNIT_DIR, "scanner-update.timer")) as f:
            timer = f.read()
        for line in ("OnCalendar=daily", "Persistent=true", "WantedBy=timers.target"):
            self.assertIn(line + "\n", timer)
        self.assertRegex(timer, r"\nRandomizedDelaySec=\S+\n")
        # The package ships no repository (an active example would have the timer
        # run against a directory that does not exist, every day): the service
        # fails before it starts, naming the file to edit, until one is set.
        with open(os.path.join(self.trees["deb"], "etc/default/scanner-update")) as f:
            defaults = f.read()
        self.assertNotRegex(defaults, r"(?m)^\s*SCANNER_UPDATE_ARGS")
        self.assertRegex(defaults, r'(?m)^#SCANNER_UPDATE_ARGS="https [^"]+"$')
        # systemd hands "$$" to the command as "$".
        check = settings["ExecStartPre"].replace("$$", "$")
        self.assertTrue(check.startswith("/bin/sh -c '") and check.endswith("'"), check)
        script = check[len("/bin/sh -c '"):-1]
        unset = {k: v for k, v in os.environ.items() if k != "SCANNER_UPDATE_ARGS"}
        for value, code in ((None, 1), ("", 1), ("file /srv/scanner-repo", 0)):
            with self.subTest(arguments=value):
                env = dict(unset, SCANNER_UPDATE_ARGS=value) if value is not None else unset
                checked = run(["/bin/sh", "-c", script], env=env)
                self.assertEqual(checked.returncode, code, checked.stderr)
                self.assertEqual(checked.stderr, "" if code == 0 else
                                 "scanner-update: no repository is set: edit "
                                 "SCANNER_UPDATE_ARGS in /etc/default/scanner-update\n")


class ManPages(unittest.TestCase):
    def test_every_page_is_lint_clean(self):
        mandoc = shutil.which("mandoc")
        self.assertTrue(mandoc, "mandoc is not installed (see scripts/test.sh)")
        doc = os.path.join(vh.SOURCE_DIR, "doc")
        pages = sorted(name for name in os.listdir(doc) if re.search(r"\.[18]$", name))
        self.assertEqual(pages, sorted(p for ps in MAN_PAGES.values() for p in ps))
        # A manual tree of the pages, so that their cross references resolve.
        manpath = tempfile.mkdtemp(prefix="scanner-update-man.")
        self.addCleanup(shutil.rmtree, manpath, True)
        for section, names in MAN_PAGES.items():
            os.makedirs(os.path.join(manpath, section))
            for name in names:
                shutil.copy(os.path.join(doc, name), os.path.join(manpath, section))
        indexed = run(["makewhatis", manpath])
        self.assertEqual(indexed.returncode, 0, indexed.stderr)
        for name in pages:
            with self.subTest(page=name):
                lint = run([mandoc, "-T", "lint", "-W", "style", "-M", manpath,
                            os.path.join(doc, name)])
                self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))

    def test_messages_render_whole(self):
        # "No" at the start of a quoted text is also an mdoc macro name: unescaped,
        # the rendered page drops the word and misquotes the message.
        doc = os.path.join(vh.SOURCE_DIR, "doc")
        wanted = {
            "scanner-update.8": ["No new updates to retrieve", "No files to signature",
                                 "Another update is running"],
            "scanner-update-view.8": ["No new updates to retrieve", "No files to signature"],
        }
        for page, messages in wanted.items():
            rendered = run(["mandoc", "-T", "ascii", "-O", "width=400",
                            os.path.join(doc, page)])
            self.assertEqual(rendered.returncode, 0, rendered.stderr)
            text = re.sub(r".\x08", "", rendered.stdout)
            for message in messages:
                with self.subTest(page=page, message=message):
                    self.assertIn('"%s"' % message, text)

    def test_the_pages_name_every_option(self):
        doc = os.path.join(vh.SOURCE_DIR, "doc")
        wanted = {
            "scanner-update.8": ["Fl i", "Fl l", "Fl r", "Fl s", "Fl t", "Fl v", "Cm ftp",
                                 "Cm ftp-socks", "Cm ftp-wwwproxy", "Cm file", "Sh EXIT STATUS",
                                 "Sh DIAGNOSTICS", "Sh EXAMPLES", "Sh FILES"],
            "scanner-update-view.8": ["Fl v", "Fl -quiet", "Fl -log", "Fl -status",
                                      "Fl -version", "Fl -help", "Fl -json", "Fl -metrics",
                                      "Fl -hold", "Fl -release", "Fl -to", "Fl -no-hold",
                                      "Sh EXIT STATUS", "Sh EXAMPLES"],
            "make-update.1": ["Fl a", "Fl n", "Fl d", "Fl p", "Fl o", "Fl g", "Fl k", "Fl f",
                              "Fl T", "Fl r", "Fl -help", "Fl -version"],
            "add_db.8": ["Fl l", "Fl -help", "Fl -version"],
        }
        for page, macros in wanted.items():
            with open(os.path.join(doc, page)) as f:
                text = f.read()
            for macro in macros:
                self.assertRegex(text, r"(?m)^\.(It |Op |Sh )?%s\b" % re.escape(macro).replace(
                    r"\ ", " "), "%s lacks %s" % (page, macro))


if __name__ == "__main__":
    unittest.main(verbosity=2)
