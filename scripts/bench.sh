#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the optimised preset (`default`), runs every benchmark under bench/ with medians of
# repetitions, prints one table (operation, tev, floor, ratio, goal, met?) and writes it to
# bench/RESULTS.md with the date, the machine and the load average before and after the run.
# Everything the benchmarks make (the trees of up to a million files included) lives in one
# temporary directory that is removed at the end. Never part of the test pass: timings belong
# here, not in a test's verdict.
# Usage: scripts/bench.sh
#   TEV_BENCH_REPETITIONS=N   repetitions of each benchmark (default 5)
#   TEV_BENCH_FILES=LIST      the tree sizes listed (default 10000,100000,1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${TEV_BENCH_REPETITIONS:-5}
if ! [[ $repetitions =~ ^[1-9][0-9]?$ ]]; then
  echo "bench: TEV_BENCH_REPETITIONS must be 1 to 99" >&2
  exit 2
fi

# The benchmarks should not share the machine with their own build: four jobs at most.
jobs=$(nproc)
((jobs <= 4)) || jobs=4
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target filelock_bench editlock_bench liveness_bench \
  bd_bench hierarchy_bench contention_bench tevbd
bin=$PWD/build/default/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/tev-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/json" "$work/logs" "$work/tmp"
export TMPDIR=$work/tmp

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
fs=$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || df -T "$work" | awk 'NR == 2 {print $2}')

# The million-file tree needs about 1.2 million inodes and 0.5 GB; leave it out, said so in the
# table, where the file system has not that much to spare.
sizes=${TEV_BENCH_FILES:-10000,100000,1000000}
read -r avail_kb avail_inodes < <(df --output=avail,iavail "$work" | awk 'NR == 2 {print $1, $2}')
[[ $avail_inodes =~ ^[0-9]+$ ]] || avail_inodes=$((1 << 30))  # no inode count: no inode limit
if ((avail_kb < 2 * 1024 * 1024 || avail_inodes < 2000000)); then
  sizes=${sizes%,1000000}
  echo "bench: too little room in $work for a million files; that size is left out" >&2
fi

# NAME ARGS...: runs one benchmark, its output in the log; a failure leaves its rows unmeasured.
run() {
  local name=$1
  shift
  echo "=== $name"
  if ! "$bin/$name" "$@" >"$work/logs/$name.log" 2>&1; then
    echo "bench: $name failed; its last lines:" >&2
    tail -n 20 "$work/logs/$name.log" >&2
  fi
}
# NAME JSON COUNT ARGS...: COUNT runs of a Google Benchmark program, one repetition each, into
# JSON.1.json ... JSON.COUNT.json. Each run measures every tev call and right after it its
# floor: tev and floor alternate repetition by repetition and meet the same load.
alternate() {
  local name=$1 json=$2 count=$3
  shift 3
  local r
  for ((r = 1; r <= count; r++)); do
    run "$name" --benchmark_out_format=json --benchmark_out="$work/json/$json.$r.json" "$@"
  done
}
alternate filelock_bench filelock "$repetitions"
alternate editlock_bench editlock "$repetitions"
alternate liveness_bench liveness "$repetitions"
run bd_bench --repetitions "$repetitions" --json "$work/json/bd.json"
# Each repetition of a large tree already walks it several times: three are enough.
alternate hierarchy_bench hierarchy 3 --files "$sizes"
# Contended runs vary from one repetition to the next on a shared machine: five of them give
# the median share a spread worth reading.
run contention_bench --seconds 2 --repetitions 5 --json "$work/json/contention.json"
# The Python package against the C cycle (and python3-filelock's locks, when installed).
echo "=== python_bench"
/usr/bin/python3 bench/python_bench.py "$PWD/build/default" --repetitions "$repetitions" \
  --json "$work/json/python.json" >"$work/logs/python_bench.log" 2>&1 ||
  { echo "bench: python_bench failed; its last lines:" >&2; tail -n 20 "$work/logs/python_bench.log" >&2; }

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
table=$(python3 scripts/bench_table.py "$work/json")

{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh\` on $started, preset \`default\` (RelWithDebInfo)."
  echo
  echo "| machine | |"
  echo "|---|---|"
  echo "| processors (nproc) | $(nproc) |"
  echo "| CPU | $cpu |"
  echo "| kernel | $(uname -r) |"
  echo "| file system of the test directory | $fs (\`$(dirname "$work")\`) |"
  echo "| load average before (1, 5, 15 min) | $load_before |"
  echo "| load average after | $load_after |"
  echo
  if awk -v l="${load_before%% *}" -v n="$(nproc)" 'BEGIN {exit !(l > n / 2)}'; then
    echo "The machine was shared and loaded during the run (see the load average): the absolute"
    echo "times are slower than on an idle machine and the ratios noisier, most of all where"
    echo "many threads or processes run at once (the daemon and contention rows)."
    echo
  fi
  echo "$table"
  echo
  echo "How to read it:"
  echo
  echo "- Times are medians of $repetitions repetitions (3 for the tree listings), each the"
  echo "  real time per operation; a ratio is tev's time over the floor's. Each repetition is a"
  echo "  run of its own that measures a tev call and right after it its floor, on the same"
  echo "  files: tev and floor alternate. The goal is the one set for that path; **no** marks a"
  echo "  missed goal, — a row with none set."
  echo "- Daemon rows: a default \`tevbd\` against a floor, a bare server making the same"
  echo "  exchange with the same bytes (one thread in \`accept\` greeting each connection and"
  echo "  adding it to one of its epoll workers' sets; no socket option, no parsing, no process"
  echo "  table). Clients ask through the library for 1 s per run; each repetition runs both at"
  echo "  each client count, which goes first alternating. Each cell is the median of the"
  echo "  repetitions and [lowest–highest]; a ratio pairs the runs of one repetition, and a goal"
  echo "  counts as met only where its whole spread is within it. CPU is the server's, summed"
  echo "  over its threads; a wake-up is one voluntary context switch of any of its threads."
  echo "  A second floor also makes the least a liveness answer costs (kill and one read of"
  echo "  /proc/PID/stat), which tevbd does and the first floor does not; its CPU is shown too."
  echo "  \"after the burst\" asks one at a time again after 256 clients, of the same servers."
  echo "- Tree listings: the library's walk against a walk by hand by directory descriptors that"
  echo "  opens, read-locks, reads and closes each Lock-Stake file; a tenth of the files are"
  echo "  Lock-Stake files. The linearity row compares the walk's time per file at the largest"
  echo "  and the smallest tree; it counts as linear within a factor of 1.5."
  echo "- Python rows: the \`tev\` package's acquire + release against the C calls' cycle, taking"
  echo "  turns with it in each repetition; the goal is at most 10 µs more. python3-filelock's"
  echo "  locks, where installed, are shown beside them (a lock file, flock): they record no owner"
  echo "  and ask no host."
  echo "- Contention rows: 1, 4 and 16 processes taking and releasing Edit Locks for 2 s each,"
  echo "  on paths of their own and all on one path; a release must never fail. On one path the"
  echo "  same protocol by hand (bare system calls: the stake read without a lock, kill and"
  echo "  /proc for its holder, an unnamed file linked into place, the release under the"
  echo "  exclusive lock) runs too, alternating with tev over 5 repetitions; the figures are"
  echo "  medians, a share is the median of the repetitions' tev / by hand [lowest–highest]. At"
  echo "  16 processes the goal is half the cycles per second by hand or more, and no release"
  echo "  over 10 ms of its own time: a release's own time is its wall time less the time its"
  echo "  thread waited to run (the run delay in /proc/thread-self/schedstat). With more runnable"
  echo "  processes than processors a contender is preempted for whole time slices, by hand as"
  echo "  much as with tev, which no protocol can help; the own time keeps its system calls, its"
  echo "  waits for the lock and its pauses, and its sleeps on kernel locks (a directory's) that"
  echo "  a preempted process holds. The wall time and the release's CPU time are shown beside it."
} >bench/RESULTS.md

echo
echo "$table"
echo
echo "load average before: $load_before; after: $load_after"
echo "bench: written to bench/RESULTS.md"
