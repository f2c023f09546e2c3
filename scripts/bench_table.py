#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Composes the one results table of scripts/bench.sh from the benchmarks' JSON output.

Usage: bench_table.py RESULTS_DIR

RESULTS_DIR holds what bench.sh had the benchmarks write: filelock.N.json, editlock.N.json,
liveness.N.json and hierarchy.N.json (Google Benchmark's --benchmark_out, one file per
repetition, N from 1; a single NAME.json is read too), bd.json (bd_bench --json),
contention.json (contention_bench --json) and python.json (bench/python_bench.py --json). Prints
a Markdown table: operation, tev, floor, ratio,
goal, met?. A figure that is missing is shown as "not measured", with the reason.
"""
import glob
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# The tree sizes the table has a row for.
TREE_SIZES = (10000, 100000, 1000000)
# A listing is taken as linear when its time per file at the largest size is at most this many
# times its time per file at the smallest.
LINEAR_TOLERANCE = 1.5


class Missing(Exception):
    """A figure that a run did not produce; the text says why."""


def load_runs(paths):
    """Google Benchmark JSON of every file in paths: {run_name: [runs...]}, failed runs left
    out."""
    runs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for run in data.get("benchmarks", []):
            if run.get("error_occurred"):
                continue
            runs.setdefault(run.get("run_name", run["name"]), []).append(run)
    return runs


def load_or_reason(directory, file_name):
    """(runs, None), or (None, why) when no file was written. NAME.json stands for NAME.json or,
    one per repetition, NAME.1.json, NAME.2.json..."""
    stem = os.path.join(directory, file_name[:-len(".json")])
    paths = sorted(glob.glob(glob.escape(stem) + ".[0-9]*.json"))
    if os.path.exists(stem + ".json"):
        paths.append(stem + ".json")
    if not paths:
        return None, "%s was not written" % file_name
    return load_runs(paths), None


def median_of(runs, run_name, field):
    """The median of a field: the 'median' aggregate when the run has one, else of its runs."""
    found = runs.get(run_name)
    if not found:
        raise Missing("no result for %s" % run_name)
    for run in found:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "median":
            return value_of(run, field)
    values = [value_of(r, field) for r in found if r.get("run_type", "iteration") == "iteration"]
    if not values:
        raise Missing("no result for %s" % run_name)
    return statistics.median(values)


def value_of(run, field):
    if field == "real_ns":
        return run["real_time"] * UNIT_NS[run.get("time_unit", "ns")]
    return run[field]


def find_run_name(runs, prefix, threads=None):
    for name, found in runs.items():
        if name.split("/")[0] != prefix:
            continue
        if threads is not None and found[0].get("threads") != threads:
            continue
        return name
    raise Missing("no %s run%s" % (prefix, "" if threads is None else " with %d client thread%s"
                                   % (threads, "" if threads == 1 else "s")))


def ns_text(ns):
    if ns >= 1e6:
        return "%.1f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.1f µs" % (ns / 1e3)
    return "%.0f ns" % ns


def ratio_row(operation, tev_ns, floor_ns, floor_label, goal):
    ratio = tev_ns / floor_ns
    met = "—" if goal is None else ("yes" if ratio <= goal else "**no**")
    return [operation, ns_text(tev_ns), "%s (%s)" % (ns_text(floor_ns), floor_label),
            "%.2f" % ratio, "—" if goal is None else "≤ %.2f" % goal, met]


def missing_row(operation, goal_text, reason):
    return [operation, "not measured", "—", "—", goal_text, "not measured: %s" % reason]


def time_pair_rows(directory, rows, file_name, cases):
    """Rows of (operation, tev function, floor function, floor label, goal)."""
    runs, reason = load_or_reason(directory, file_name)
    for operation, tev, floor, label, goal in cases:
        goal_text = "—" if goal is None else "≤ %.2f" % goal
        if runs is None:
            rows.append(missing_row(operation, goal_text, reason))
            continue
        try:
            tev_ns = median_of(runs, find_run_name(runs, tev), "real_ns")
            floor_ns = median_of(runs, find_run_name(runs, floor), "real_ns")
            rows.append(ratio_row(operation, tev_ns, floor_ns, label, goal))
        except Missing as why:
            rows.append(missing_row(operation, goal_text, str(why)))


def spread_text(values, form):
    """'median [lowest–highest]' of values, each in form."""
    return "%s [%s–%s]" % (form % statistics.median(values), form % min(values), form % max(values))


def judged(values, goal):
    """Met only where the whole spread is within the goal."""
    if goal is None:
        return "—"
    if max(values) <= goal:
        return "yes"
    if min(values) > goal:
        return "**no**"
    return "**no** (spread crosses it)"


def daemon_goals(name, clients):
    """(time per question, p99) goals of a point of bd_bench."""
    if clients == 1:
        return 1.1, None
    return (1.5 if clients <= 64 else 2.0), (2.0 if clients in (16, 64, 256) else None)


def daemon_rows(directory, rows):
    """bd_bench --json: one object per point, each with the runs of tevbd and of the floor, one
    per repetition in the same order, so that ratios pair runs of the same repetition."""
    path = os.path.join(directory, "bd.json")
    if not os.path.exists(path):
        rows.append(missing_row("daemon ProcAlive questions", "see below", "bd.json was not written"))
        return
    with open(path) as f:
        points = json.load(f)
    for point in points:
        tev, floor = point["tevbd"], point["floor"]
        pairs = list(zip(tev, floor))
        if not pairs:
            continue
        name = point["name"]
        time_goal, p99_goal = daemon_goals(name, point["clients"])
        cpu_goal = 1.3
        failed = sum(r["failures"] for r in tev + floor)
        note = "" if failed == 0 else " (%d questions failed)" % failed

        ratios = [f["questions_per_second"] / t["questions_per_second"] for t, f in pairs]
        rows.append(["daemon, %s: time per question%s" % (name, note),
                     spread_text([t["questions_per_second"] for t in tev], "%.0f") + " questions/s",
                     spread_text([f["questions_per_second"] for f in floor], "%.0f") + " questions/s",
                     spread_text(ratios, "%.2f"), "≤ %.2f" % time_goal, judged(ratios, time_goal)])

        ratios = [t["p99_us"] / f["p99_us"] for t, f in pairs]
        rows.append(["daemon, %s: 99th percentile" % name,
                     spread_text([t["p99_us"] for t in tev], "%.0f") + " µs",
                     spread_text([f["p99_us"] for f in floor], "%.0f") + " µs",
                     spread_text(ratios, "%.2f"), "≤ %.2f" % p99_goal if p99_goal else "—",
                     judged(ratios, p99_goal)])

        ratios = [t["cpu_us"] / f["cpu_us"] for t, f in pairs]
        rows.append(["daemon, %s: CPU per question" % name,
                     spread_text([t["cpu_us"] for t in tev], "%.1f") + " µs, " +
                     spread_text([t["switches"] for t in tev], "%.2f") + " wake-ups",
                     spread_text([f["cpu_us"] for f in floor], "%.1f") + " µs, " +
                     spread_text([f["switches"] for f in floor], "%.2f") + " wake-ups",
                     spread_text(ratios, "%.2f"), "≤ %.2f" % cpu_goal, judged(ratios, cpu_goal)])

        look_up = point.get("floor_look_up", [])
        ratios = [t["cpu_us"] / f["cpu_us"] for t, f in zip(tev, look_up)]
        if ratios:
            rows.append(["daemon, %s: CPU per question, floor reading the process table" % name,
                         spread_text([t["cpu_us"] for t in tev], "%.1f") + " µs",
                         spread_text([f["cpu_us"] for f in look_up], "%.1f") + " µs",
                         spread_text(ratios, "%.2f"), "—", "—"])


TREE_GOAL = 1.15


def tree_rows(directory, rows):
    runs, reason = load_or_reason(directory, "hierarchy.json")
    per_file = {}
    goal_text = "≤ %.2f" % TREE_GOAL
    for files in TREE_SIZES:
        operation = "tree listing, %s files" % "{:,}".format(files)
        if runs is None:
            rows.append(missing_row(operation, goal_text, reason))
            continue
        try:
            walk = median_of(runs, "BM_WalkListsEveryLock/files:%d/iterations:%d"
                             % (files, iterations_of(runs, "BM_WalkListsEveryLock", files)),
                             "real_ns")
            floor = median_of(runs, "BM_LockingWalkFloor/files:%d/iterations:%d"
                              % (files, iterations_of(runs, "BM_LockingWalkFloor", files)),
                              "real_ns")
        except Missing as why:
            rows.append(missing_row(operation, goal_text, str(why)))
            continue
        per_file[files] = walk / files
        ratio = walk / floor
        rows.append([operation, "%s (%.2f µs/file)" % (ns_text(walk), walk / files / 1e3),
                     "%s (%.2f µs/file, walk by hand: open, read-lock, read, close)"
                     % (ns_text(floor), floor / files / 1e3),
                     "%.2f" % ratio, goal_text, "yes" if ratio <= TREE_GOAL else "**no**"])
    small, large = TREE_SIZES[0], TREE_SIZES[-1]
    operation = "tree listing stays linear: time per file, %s vs %s files" % (
        "{:,}".format(large), "{:,}".format(small))
    goal_text = "linear (≤ %.1f)" % LINEAR_TOLERANCE
    if small in per_file and large in per_file:
        ratio = per_file[large] / per_file[small]
        rows.append([operation, "%.2f µs/file" % (per_file[large] / 1e3),
                     "%.2f µs/file" % (per_file[small] / 1e3), "%.2f" % ratio, goal_text,
                     "yes" if ratio <= LINEAR_TOLERANCE else "**no**"])
    else:
        rows.append(missing_row(operation, goal_text, "a tree size was not measured"))


def iterations_of(runs, prefix, files):
    for name in runs:
        parts = name.split("/")
        if parts[0] == prefix and "files:%d" % files in parts:
            for part in parts:
                if part.startswith("iterations:"):
                    return int(part.split(":")[1])
    raise Missing("no %s run at %d files" % (prefix, files))


# At this many processes on one path tev must keep at least this share of the cycles per
# second of the protocol by hand, with no release whose own time (its wall time less the time
# its thread waited to run) is longer than this.
CONTENTION_GOAL_AT = 16
CONTENTION_SHARE = 0.5
CONTENTION_LONGEST_US = 10000


def combined(cases):
    """The median figures of the repetitions of one case, and what they add up to."""
    median = statistics.median
    return {
        "cycles_per_second": median(c["cycles_per_second"] for c in cases),
        "mean_release_us": median(c["mean_release_us"] for c in cases),
        "longest_release_us": max(c["longest_release_us"] for c in cases),
        # Written by contention_bench since it reads the run delay; older files lack it.
        "longest_release_own_us": max(c.get("longest_release_own_us", c["longest_release_us"])
                                      for c in cases),
        "longest_release_cpu_us": max(c.get("longest_release_cpu_us", 0) for c in cases),
        "failed_releases": sum(c["failed_releases"] for c in cases),
        "errors": sum(c.get("errors", 0) for c in cases),
        "all_answered": all(c.get("all_answered", True) for c in cases),
    }


def paired_shares(tev_cases, hand_cases):
    """tev's cycles per second over the protocol's by hand, repetition by repetition."""
    return [t["cycles_per_second"] / h["cycles_per_second"]
            for t, h in zip(tev_cases, hand_cases) if h["cycles_per_second"] > 0]


def contention_rows(directory, rows):
    path = os.path.join(directory, "contention.json")
    goal_text = "no failed release"
    try:
        with open(path) as f:
            cases = json.load(f)
    except (OSError, ValueError) as why:
        rows.append(missing_row("contention (1, 4, 16 processes)", goal_text,
                                "contention.json not read (%s)" % why))
        return
    keys = []
    grouped = {}
    for case in cases:
        key = (case["processes"], case["paths"])
        if key not in grouped:
            keys.append(key)
        grouped.setdefault(key, {}).setdefault(case.get("protocol", "tev"), []).append(case)
    for processes, paths in keys:
        by = grouped[(processes, paths)]
        if "tev" not in by:
            continue
        tev = combined(by["tev"])
        hand = combined(by["by hand"]) if "by hand" in by else None
        operation = "contention, %d process%s, %s" % (
            processes, "" if processes == 1 else "es", "own paths" if paths == "own" else "one path")
        tev_text = "%.0f cycles/s; release %s mean, %s longest (%s own, %s CPU)" % (
            tev["cycles_per_second"], ns_text(tev["mean_release_us"] * 1e3),
            ns_text(tev["longest_release_us"] * 1e3), ns_text(tev["longest_release_own_us"] * 1e3),
            ns_text(tev["longest_release_cpu_us"] * 1e3))
        floor_text, ratio_text, goal, met = "—", "—", goal_text, ""
        failed = tev["failed_releases"]
        met = "yes" if failed == 0 else "**no** (%d failed)" % failed
        if hand is not None:
            shares = paired_shares(by["tev"], by["by hand"])
            share = statistics.median(shares) if shares else 0
            floor_text = "%.0f cycles/s by hand; release %s longest (%s own, %s CPU)" % (
                hand["cycles_per_second"], ns_text(hand["longest_release_us"] * 1e3),
                ns_text(hand["longest_release_own_us"] * 1e3),
                ns_text(hand["longest_release_cpu_us"] * 1e3))
            ratio_text = "%.2f [%.2f–%.2f] of it" % (share, min(shares or [0]), max(shares or [0]))
            if processes == CONTENTION_GOAL_AT:
                goal = "%s; ≥ %.2f of by hand; no release over %s of its own" % (
                    goal_text, CONTENTION_SHARE, ns_text(CONTENTION_LONGEST_US * 1e3))
                if share < CONTENTION_SHARE:
                    met += "; **no** (share)"
                elif min(shares) < CONTENTION_SHARE:
                    met += "; **no** (share: spread crosses it)"
                else:
                    met += "; yes (share)"
                if tev["longest_release_own_us"] > CONTENTION_LONGEST_US:
                    met += "; **no** (a release over %s)" % ns_text(CONTENTION_LONGEST_US * 1e3)
                else:
                    met += "; yes (longest release)"
        if tev["errors"]:
            met += ", %d other errors" % tev["errors"]
        if not tev["all_answered"]:
            met += ", a process did not answer"
        rows.append([operation, tev_text, floor_text, ratio_text, goal, met])


def python_rows(directory, rows):
    """The Python package's cycle against the C cycle, with python3-filelock's locks beside."""
    goal_text = "≤ C + 10 µs"
    try:
        with open(os.path.join(directory, "python.json")) as f:
            data = json.load(f)
        ns = data["ns"]
    except (OSError, ValueError, KeyError) as why:
        rows.append(missing_row("Python tev.EditLock acquire + release", goal_text,
                                "python.json not read (%s)" % why))
        return
    c_cycle = ns["c_cycle"]
    for key, operation in (("tev_python", "Python tev.EditLock acquire + release"),
                           ("tev_python_with", "Python `with tev.EditLock(path)`, new object")):
        extra = ns[key] - c_cycle
        rows.append([operation, ns_text(ns[key]), "%s (the C cycle)" % ns_text(c_cycle),
                     "%.2f" % (ns[key] / c_cycle), goal_text,
                     "yes (%+.1f µs)" % (extra / 1e3) if extra <= data["goal_ns"]
                     else "**no** (%+.1f µs)" % (extra / 1e3)])
    version = data.get("filelock_version")
    for key, operation in (("filelock_lockfile", "python3-filelock SoftFileLock (a lock file)"),
                           ("filelock_flock", "python3-filelock FileLock (flock)")):
        if version is None:
            rows.append(missing_row(operation, "—", "python3-filelock is not installed"))
        else:
            rows.append(["%s %s, for comparison" % (operation, version), ns_text(ns[key]),
                         "%s (Python tev.EditLock)" % ns_text(ns["tev_python"]),
                         "%.2f" % (ns[key] / ns["tev_python"]), "—", "—"])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_table.py RESULTS_DIR")
    directory = sys.argv[1]
    rows = []
    time_pair_rows(directory, rows, "filelock.json", [
        ("whole-file write lock + release", "BM_TevWriteLockRelease", "BM_BareFlockAndOfd",
         "bare flock + OFD lock and unlock", 1.1),
    ])
    time_pair_rows(directory, rows, "editlock.json", [
        ("Edit Lock get + release, uncontended", "BM_TevEditLockCycle", "BM_HandMadeFloor",
         "the cycle by hand", 1.3),
        ("Edit Lock get + release vs the library's own calls by hand", "BM_TevEditLockCycle",
         "BM_SameCallsFloor", "same calls by hand", None),
        ("get on a held lock (refused by the holder's liveness lock)", "BM_TevGetHeldLock",
         "BM_HeldLockFloor", "read the stake without a lock, one F_OFD_GETLK", 1.2),
    ])
    time_pair_rows(directory, rows, "liveness.json", [
        ("local liveness, tevGetProcessStatus", "BM_TevGetProcessStatus", "BM_KillAndOneRead",
         "kill + one read of /proc/PID/stat", 1.15),
        ("local liveness, tevbd's answer about a process it keeps", "BM_DaemonKeptProcess",
         "BM_KillAndOneRead", "kill + one read of /proc/PID/stat", None),
    ])
    daemon_rows(directory, rows)
    tree_rows(directory, rows)
    contention_rows(directory, rows)
    python_rows(directory, rows)
    header = ["operation", "tev", "floor", "ratio", "goal", "met?"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
