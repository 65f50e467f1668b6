#!/usr/bin/python3
"""The fleet figure: 30 installations updating at once through one squid
cache in front of an nginx origin, over the http kind.

    unshare --net sh -c 'ip link set lo up && /usr/bin/python3 bench/fleet_cache.py'
        [--hosts N] [--mib N] [--keep]

Builds (in a scratch directory under /tmp) a repository of two steps of
--mib MiB each (random data: nothing compresses), serves it with nginx on
127.0.15.31:8080 and puts squid on 127.0.0.31:3128 in front of it with the
configuration printed below (collapsed forwarding on, archives cached). The
installations reach it through http_proxy, all started at once. Then prints
the bytes the origin served against N times the repository, and publishes a
third step to show that the next run sees it at once (the updater asks for
update.rev with Cache-Control: max-age=0, so squid revalidates it while the
archives come from the cache). A bench script that prints figures, not a
test: nothing is asserted. Run as root (squid drops to user proxy).
Standard library only; needs the built updater (BUILD_DIR or build/).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
import net_servers as ns  # noqa: E402
import web_servers as ws  # noqa: E402

ORIGIN_ADDRESS = "127.0.15.31"
CACHE_ADDRESS = "127.0.0.31"
CACHE_PORT = 3128


def squid_configuration(directory):
    return "\n".join([
        "http_port %s:%d" % (CACHE_ADDRESS, CACHE_PORT),
        "acl site src 127.0.0.0/8",
        "http_access allow site",
        "http_access deny all",
        "cache_mem 512 MB",
        "maximum_object_size_in_memory 256 MB",
        "maximum_object_size 2 GB",
        "cache_dir ufs %s/cache 2000 16 256" % directory,
        # One fetch from the origin for every host asking at once.
        "collapsed_forwarding on",
        # Archives never change under their name.
        "refresh_pattern -i /update-[^/]*\\.zip$ 10080 100% 525600",
        "refresh_pattern . 0 20% 4320",
        "cache_effective_user proxy",
        "pid_filename %s/squid.pid" % directory,
        "access_log %s/access.log" % directory,
        "cache_log %s/cache.log" % directory,
        "cache_store_log none",
        "coredump_dir " + directory,
        "shutdown_lifetime 0 seconds",
        ""])


class CachingSquid(ns.Server):
    name = "squid"
    address = CACHE_ADDRESS
    port = CACHE_PORT

    def __init__(self, workdir):
        super().__init__(workdir)
        self.dir = os.path.join(workdir, "squid")
        os.makedirs(os.path.join(self.dir, "cache"))
        for top, _, _ in os.walk(self.dir):
            shutil.chown(top, "proxy", "proxy")
        self.log_path = os.path.join(self.dir, "access.log")
        self.conf = os.path.join(workdir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(squid_configuration(self.dir))
        subprocess.run(["squid", "-N", "-z", "-f", self.conf], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def command(self):
        return ["squid", "-N", "-f", self.conf]


def add_step(repository, start, end, mib):
    name = "update-%s.zip" % end
    path = os.path.join(repository, name)
    ns.make_archive(path, {"plugins/step-%s.bin" % end: os.urandom(mib << 20)})
    with open(os.path.join(repository, "update.rev"), "a") as index:
        index.write("%s %s %s %d\n" % (start, end, name, os.path.getsize(path)))
    for top, _, names in os.walk(os.path.dirname(repository)):
        os.chmod(top, 0o755)
        for entry in names:
            os.chmod(os.path.join(top, entry), 0o644)


def repository_bytes(repository):
    return sum(os.path.getsize(os.path.join(repository, name)) for name in os.listdir(repository))


def origin_bytes(nginx):
    """Body bytes the origin sent, and its requests by path and status."""
    total, seen = 0, {}
    for request in nginx.requests():
        total += int(request[5])
        key = (request[3], request[4])
        seen[key] = seen.get(key, 0) + 1
    return total, seen


def start_updaters(installations, environment):
    return [subprocess.Popen([os.path.join(inst, "scanner-update"), "http",
                              "%s:%d" % (ORIGIN_ADDRESS, ws.HTTP_PORT), "pub"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=environment)
            for inst in installations]


def wait_all(runs):
    finished = 0
    for run in runs:
        output, _ = run.communicate(timeout=600)
        finished += "Update finished." in output
    return finished


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--hosts", type=int, default=30)
    parser.add_argument("--mib", type=int, default=8)
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="scanner-update-fleet.")
    os.chmod(work, 0o755)
    try:
        root = os.path.join(work, "www")
        repository = os.path.join(root, "pub")
        os.makedirs(repository)
        add_step(repository, "1.0", "1.1", options.mib)
        add_step(repository, "1.1", "1.2", options.mib)
        installations = [ns.make_installation(os.path.join(work, "host%02d" % number))
                         for number in range(options.hosts)]
        environment = {key: value for key, value in os.environ.items()
                       if key.lower() not in ("no_proxy", "https_proxy", "all_proxy")}
        environment["http_proxy"] = "http://%s:%d" % (CACHE_ADDRESS, CACHE_PORT)
        ca = ws.TestCa(work)
        with ws.Nginx(work, root, ca, os.devnull, address=ORIGIN_ADDRESS, untrusted=False) \
                as nginx, CachingSquid(work) as squid:
            size = repository_bytes(repository)
            started = time.monotonic()
            finished = wait_all(start_updaters(installations, environment))
            took = time.monotonic() - started
            served, _ = origin_bytes(nginx)
            print("squid configuration:\n" + squid_configuration(squid.dir))
            print("%d installations at once: %d finished in %.1f s" % (options.hosts, finished,
                                                                       took))
            print("repository: %d bytes; %d x repository: %d bytes" % (
                size, options.hosts, size * options.hosts))
            print("served by the origin: %d bytes (%.3f x the fleet's pull)" % (
                served, served / (size * options.hosts)))

            add_step(repository, "1.2", "1.3", 1)
            finished = wait_all(start_updaters(installations[:1], environment))
            with open(os.path.join(installations[0], "current.rev")) as f:
                reached = f.read().strip()
            _, seen = origin_bytes(nginx)
            index_requests = sorted((status, count) for (path, status), count in seen.items()
                                    if path == "/pub/update.rev")
            print("after publishing 1.2 -> 1.3, the next run reached %s "
                  "(origin's update.rev replies by status: %s)" % (reached, index_requests))
    finally:
        if options.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
