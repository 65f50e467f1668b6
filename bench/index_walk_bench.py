#!/usr/bin/python3
"""The viewer's look ahead (--pending) and --status over long update indexes.

    /usr/bin/python3 bench/index_walk_bench.py [--build-dir DIR] [--baseline-build DIR]
                                               [--steps N,N,...] [--baseline-steps N,N,...]
                                               [--rounds N]

For each number of steps N it writes, in a scratch directory under /tmp,
an installation at revision 0 (the viewer and updater of the build copied
into it) with an update.rev of N chained steps, and a local repository with
the same index; then it times `scanner-update-view --pending file REPO`
(fetches the index, walks it, prints every step) and `scanner-update-view
--status` (counts the steps ahead of the installed revision in the
installation's update.rev) and an install run of the updater, `scanner-update
file REPO`, which fetches the index, checks the chain of all N steps (the
repository is unsigned) and stops at the first step, whose archive the
repository does not hold. With --baseline-build, the viewer of another
build is timed the same way for the sizes in --baseline-steps (a walk that
rescans the index for every step is quadratic: keep those small). Prints
the median, fastest and slowest wall time of each, the same of the CPU
time (user and system), which a busy machine disturbs less, and the median
CPU time a step: a walk linear in the index keeps that figure flat.
Standard library only.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


DIGITS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def revision(number):
    """Four characters for each of 62**4 revisions: a million steps in 16
    bytes a line fit the fetch's 16 MiB cap on an index."""
    name = ""
    for _ in range(4):
        number, digit = divmod(number, len(DIGITS))
        name = DIGITS[digit] + name
    return name


def write_index(path, steps):
    with open(path, "w") as index:
        for step in range(steps):
            index.write("%s %s a.z 1\n" % (revision(step), revision(step + 1)))


def make_installation(root, build_dir, steps):
    installation = os.path.join(root, "installation")
    repository = os.path.join(root, "repository")
    os.makedirs(installation)
    os.makedirs(repository)
    for program in ("scanner-update", "scanner-update-view"):
        shutil.copy(os.path.join(build_dir, program), installation)
    with open(os.path.join(installation, "current.rev"), "w") as current:
        current.write(revision(0) + "\n")
    write_index(os.path.join(repository, "update.rev"), steps)
    shutil.copy(os.path.join(repository, "update.rev"), installation)
    return installation, repository


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cwd, expect):
    """Wall time and CPU time (user + system) of one run."""
    start, cpu_start = time.monotonic(), children_cpu()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, check=False)
    elapsed = (time.monotonic() - start, children_cpu() - cpu_start)
    if expect not in result.stdout:
        raise SystemExit("%s gave %d, without %r:\n%s%s" % (
            command, result.returncode, expect, result.stdout[-2000:], result.stderr[-2000:]))
    return elapsed


def measure(build_dir, steps, rounds):
    root = tempfile.mkdtemp(prefix="index-walk-bench.")
    try:
        installation, repository = make_installation(root, build_dir, steps)
        viewer = os.path.join(installation, "scanner-update-view")
        pending = "%d steps pending" % steps
        updater = os.path.join(installation, "scanner-update")
        figures = {"--pending": [], "--status": [], "install": []}
        for _ in range(rounds):
            figures["--pending"].append(
                timed([viewer, "--pending", "file", repository], installation, pending))
            figures["--status"].append(timed([viewer, "--status"], installation, "Installed"))
            figures["install"].append(
                timed([updater, "file", repository], installation, "Couldn't get update file a.z"))
        return figures
    finally:
        shutil.rmtree(root, ignore_errors=True)


def print_figures(label, steps, figures):
    for option, runs in figures.items():
        wall = [run[0] for run in runs]
        cpu = [run[1] for run in runs]
        print("%-9s %8d steps  %-9s wall %8.3f s (%.3f-%.3f)  cpu %8.3f s (%.3f-%.3f)"
              "  %.2f us a step" % (
                  label, steps, option, statistics.median(wall), min(wall), max(wall),
                  statistics.median(cpu), min(cpu), max(cpu),
                  statistics.median(cpu) / steps * 1e6), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--baseline-build", default=None)
    parser.add_argument("--steps", default="4000,100000,300000,1000000")
    parser.add_argument("--baseline-steps", default="1000,4000")
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    for steps in [int(n) for n in options.steps.split(",")]:
        print_figures("build", steps, measure(options.build_dir, steps, options.rounds))
    if options.baseline_build:
        for steps in [int(n) for n in options.baseline_steps.split(",")]:
            print_figures("baseline", steps,
                          measure(options.baseline_build, steps, options.rounds))


if __name__ == "__main__":
    main()
