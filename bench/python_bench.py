#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What an Edit Lock costs from Python: tev.EditLock acquire + release on a free path, against
the C cycle (tevGetEditLock + tevReleaseEditLock, editlock_bench's BM_TevEditLockCycle) and, when
Debian's python3-filelock is installed, against that package's lock-file lock (SoftFileLock) and
flock lock (FileLock), all in one run on one directory. The goal: within 10 µs of the C cycle.

    python_bench.py BUILD_DIR [--repetitions N] [--cycles N] [--json FILE]

Prints one line per case (median of the repetitions, each the mean of CYCLES cycles) and, with
--json, writes the figures for scripts/bench_table.py.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_NS = 10_000


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build directory (its lib/ and bin/)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=2000)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if not 1 <= args.repetitions <= 99 or not 1 <= args.cycles <= 1_000_000:
        parser.error("repetitions must be 1 to 99 and cycles 1 to 1000000")
    return args


def built_library(build):
    """The build's libtev.so.1 in its library directory (lib/<multiarch triplet> on Debian; lib
    when that directory is absolute), as the top CMakeLists.txt places it."""
    libdir = "lib"
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_INSTALL_LIBDIR:"):
                value = line.split("=", 1)[1].strip()
                libdir = value if value and not os.path.isabs(value) else "lib"
    library = os.path.join(build, libdir, "libtev.so.1")
    if not os.path.isfile(library):
        sys.exit(f"python_bench: {library} is not built")
    return library


def c_cycle_ns(build, directory, repetitions=1):
    """The real time of BM_TevEditLockCycle (the median of its repetitions), run on the same
    file system."""
    out = os.path.join(directory, "c_cycle.json")
    subprocess.run(
        [os.path.join(build, "bin", "editlock_bench"), "--benchmark_filter=^BM_TevEditLockCycle$",
         f"--benchmark_repetitions={repetitions}", f"--benchmark_out={out}",
         "--benchmark_out_format=json"],
        env=dict(os.environ, TMPDIR=directory), stdout=subprocess.DEVNULL, check=True,
        timeout=600)
    with open(out) as f:
        runs = json.load(f)["benchmarks"]
    units = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = [r["real_time"] * units[r["time_unit"]] for r in runs
             if r.get("run_type", "iteration") == "iteration"]
    return statistics.median(times)


def per_cycle_ns(cycle, cycles):
    """The mean time of one cycle over CYCLES cycles."""
    started = time.perf_counter_ns()
    for _ in range(cycles):
        cycle()
    return (time.perf_counter_ns() - started) / cycles


def python_cases(directory):
    import tev

    path = os.path.join(directory, "plan.dat")
    kept = tev.EditLock(path, reason="bench")

    def kept_lock():
        kept.acquire()
        kept.release()

    def with_block():
        with tev.EditLock(path, reason="bench"):
            pass

    cases = {"tev_python": kept_lock, "tev_python_with": with_block}
    try:
        import filelock
    except ImportError:
        return cases, None
    flock = filelock.FileLock(os.path.join(directory, "plan.dat.lock"))
    lock_file = filelock.SoftFileLock(os.path.join(directory, "plan.dat.softlock"))

    def flock_cycle():
        flock.acquire(timeout=0)
        flock.release()

    def lock_file_cycle():
        lock_file.acquire(timeout=0)
        lock_file.release()

    cases.update({"filelock_flock": flock_cycle, "filelock_lockfile": lock_file_cycle})
    return cases, filelock.__version__


def main():
    args = arguments()
    build = os.path.abspath(args.build)
    os.environ.setdefault("TEV_LIBRARY", built_library(build))
    os.environ.setdefault("TEV_NO_DAEMON", "1")  # no daemon outlives the bench
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    # The cases take turns within each repetition, so that a change in the machine's load
    # falls on all of them alike.
    with tempfile.TemporaryDirectory(prefix="tev-python-bench-") as directory:
        cases, filelock_version = python_cases(directory)
        for cycle in cases.values():
            per_cycle_ns(cycle, min(args.cycles, 200))  # warm-up
        samples = {name: [] for name in ["c_cycle", *cases]}
        for _ in range(args.repetitions):
            samples["c_cycle"].append(c_cycle_ns(build, directory))
            for name, cycle in cases.items():
                samples[name].append(per_cycle_ns(cycle, args.cycles))
        figures = {name: statistics.median(values) for name, values in samples.items()}
    labels = {
        "c_cycle": "C tevGetEditLock + tevReleaseEditLock",
        "tev_python": "tev.EditLock acquire + release (one object)",
        "tev_python_with": "with tev.EditLock(path): (an object each time)",
        "filelock_flock": f"filelock {filelock_version} FileLock (flock)",
        "filelock_lockfile": f"filelock {filelock_version} SoftFileLock (lock file)",
    }
    for name, ns in figures.items():
        extra = ""
        if name.startswith("tev_python"):
            extra = f"  ({(ns - figures['c_cycle']) / 1e3:+.1f} µs on the C cycle, goal +10)"
        print(f"{labels[name]:<55} {ns / 1e3:8.1f} µs{extra}")
    if filelock_version is None:
        print("python3-filelock is not installed: its locks were not measured")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"ns": figures, "filelock_version": filelock_version,
                       "goal_ns": GOAL_NS}, f, indent=2)


if __name__ == "__main__":
    main()
