#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A soak under AddressSanitizer + UndefinedBehaviorSanitizer (preset `asan`, LeakSanitizer on):
# for SECONDS, all at once on one tree,
#   - the Edit Lock torture (holders killed at random, the test's referee watching for overlaps),
#   - tevbd on a port of its own under concurrent ProcAlive questions with garbage peers mixed in
#     (scripts/soak_load.py),
#   - hierarchy releases: `tevAdminTool release` of the tree in a loop, while locks of processes
#     killed on purpose are planted beside the torture's.
# At the end: no overlap (the referee's verdict), no malformed Lock-Stake file seen or left, the
# daemon still answers, holds as many descriptors as before the load (besides those of the event
# loops it started meanwhile, which are bounded), and exits cleanly when
# stopped by its process id, and no sanitizer wrote a report (each writes into the run's own
# directory). Every process the soak starts is ended by its id; every loop stops by itself.
# Usage: scripts/soak.sh SECONDS      (10 to 86400; the run directory is kept when it fails)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]] || ((seconds < 10 || seconds > 86400)); then
  echo "usage: $0 SECONDS (10 to 86400)" >&2
  exit 2
fi

jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target editlock_torture_test editlock_torture_helper \
  tevbd tevAdminTool free_port_helper >/dev/null
bin=$PWD/build/asan/bin

run=$(mktemp -d "${TMPDIR:-/tmp}/tev-soak.XXXXXX")
mkdir -p "$run/sanitizer" "$run/tree/torture" "$run/tree/planted"
# halt_on_error makes a report also fail the process that made it; the logs are what is checked.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$run/sanitizer/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$run/sanitizer/ubsan"
export LSAN_OPTIONS="log_path=$run/sanitizer/lsan"
# Nothing the soak starts may launch a daemon of its own: the soak's daemon is the only one.
export TEV_NO_DAEMON=1

# The processes still to be ended should the soak stop early; each is forgotten once waited for,
# so that its id, free again, is never signalled.
pids=()
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap cleanup EXIT

failures=()
fail() {
  failures+=("$*")
  echo "soak: FAILED: $*" >&2
}

# The daemon's port, from the reservation the suites share, held while the soak runs.
coproc port_reservation { exec "$bin/free_port_helper" --hold; }
read -r port <&"${port_reservation[0]}"
export TEV_PORTNUM=$port

"$bin/tevbd" -foreground -portnum "$port" -pid-file "$run/tevbd.pid" -log-file "$run/tevbd.log" \
  >"$run/tevbd.out" 2>&1 &
daemon=$!
pids+=("$daemon")
for _ in $(seq 200); do
  [ -s "$run/tevbd.pid" ] && grep -q listening "$run/tevbd.out" && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
if ! [ -s "$run/tevbd.pid" ] || [ "$(cat "$run/tevbd.pid")" != "$daemon" ]; then
  cat "$run/tevbd.out" >&2
  echo "soak: tevbd did not start on port $port (run directory $run)" >&2
  exit 1
fi
# PID: "ALL PER_LOOP KEPT", its descriptors, how many of them belong to its event loops (listening
# sockets, of which every loop has descriptors of its own, and epoll descriptors) and how many are
# handles of processes it was asked about (pidfds). tevbd starts loops as the load grows and keeps
# them once started, and keeps a bounded number of asked-about processes, so only the other
# descriptors (connections, files, pipes) must come back to where they were; the loops' own are
# bounded by their number, the kept processes by the daemon's table of them.
descriptors() {
  python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
listening = set()
for name in ("tcp", "tcp6"):
    try:
        with open("/proc/%s/net/%s" % (pid, name)) as table:
            next(table)
            listening.update(f[9] for f in (line.split() for line in table) if f[3] == "0A")
    except OSError:
        pass
links = []
for fd in os.listdir("/proc/%s/fd" % pid):
    try:
        links.append(os.readlink("/proc/%s/fd/%s" % (pid, fd)))
    except OSError:
        pass
print(len(links), sum(1 for l in links if l == "anon_inode:[eventpoll]" or
                      (l.startswith("socket:[") and l[8:-1] in listening)),
      sum(1 for l in links if l == "anon_inode:[pidfd]"))
PY
}
read -r fds_before loops_before kept_before < <(descriptors "$daemon")
echo "soak: $seconds s in $run; tevbd (pid $daemon, port $port) holds $fds_before descriptors" \
  "($loops_before of its event loops)"

# The torture's two variants run 5/3 of TEV_TORTURE_SECONDS together.
torture_seconds=$(((seconds * 3 + 4) / 5))
TEV_TORTURE_SECONDS=$torture_seconds TEV_TORTURE_DIR=$run/tree/torture \
  "$bin/editlock_torture_test" >"$run/torture.log" 2>&1 &
torture=$!
pids+=("$torture")

# Bounded in count as well as in time: a few thousand questions and a few dozen garbage peers a
# second at most.
python3 scripts/soak_load.py --port "$port" --seconds "$seconds" \
  --max-questions $((seconds * 4000)) --max-garbage $((seconds * 40)) >"$run/load.log" 2>&1 &
load=$!
pids+=("$load")

# The releases, and the locks of killed processes for them to find: a `tevAdminTool run` that
# holds a lock on a path of its own while its command sleeps, killed with SIGKILL (its command
# then gets SIGTERM), leaves a lock whose owner has ended.
releases() {
  local end=$((SECONDS + seconds)) n=0 planted=0 status holder
  while ((SECONDS < end && n < 100000)); do
    n=$((n + 1))
    if ((n % 4 == 1)); then
      "$bin/tevAdminTool" run "$run/tree/planted/file$((n % 50))" -- sleep 30 \
        >>"$run/planted.log" 2>&1 &
      holder=$!
      sleep 0.2
      kill -KILL "$holder" 2>/dev/null || true
      wait "$holder" 2>/dev/null || true
      planted=$((planted + 1))
    fi
    status=0
    "$bin/tevAdminTool" release "$run/tree" >>"$run/release.log" 2>&1 || status=$?
    echo "$status" >>"$run/release.status"
    sleep 0.1
  done
  echo "$planted" >"$run/planted.count"
}
: >"$run/release.status"
releases &
releaser=$!
pids+=("$releaser")

torture_status=0
wait "$torture" || torture_status=$?
forget "$torture"
load_status=0
wait "$load" || load_status=$?
forget "$load"
wait "$releaser" || fail "the release loop ended with status $?"
forget "$releaser"

# The verdicts of the parts.
grep '^torture:' "$run/torture.log" || true
if ((torture_status != 0)); then
  fail "the torture test (status $torture_status)"
  tail -n 40 "$run/torture.log" >&2
fi
cat "$run/load.log"
((load_status == 0)) || fail "the load client (status $load_status)"
planted=$(cat "$run/planted.count" 2>/dev/null || echo 0)
read -r runs ok held other < <(awk '{n++; if ($1 == 0) z++; else if ($1 == 1) o++; else x++}
  END {print n + 0, z + 0, o + 0, x + 0}' "$run/release.status")
echo "release: $runs runs ($ok released all, $held left a live holder's lock, $other other)," \
  "$planted locks of killed processes planted"
if ((other != 0)); then
  fail "$other releases ended with another status"
  grep -v -e '^ ' -e '^BEGIN' -e '^END' -e '^SUMMARY' -e '^$' "$run/release.log" |
    sort | uniq -c | head >&2
fi
((runs > 0)) || fail "no release ran"
if grep -q 'MALFORMED' "$run/release.log"; then fail "a release met a malformed Lock-Stake file"; fi

# Whatever is left in the tree must read: every holder has ended.
"$bin/tevAdminTool" release "$run/tree" >"$run/final-release.log" 2>&1 || true
"$bin/tevAdminTool" list "$run/tree" >"$run/final-list.log" 2>&1 || fail "the final listing"
if grep -q 'MALFORMED' "$run/final-list.log"; then fail "a malformed Lock-Stake file was left"; fi
echo "tree: $(grep '^SUMMARY' "$run/final-list.log" || echo 'no summary')"

# The daemon: still answering, its descriptors back where they were once the load has drained
# (a silent peer is dropped after the daemon's bound, TEV_TIMEOUT), then stopped by its process
# id.
if ! kill -0 "$daemon" 2>/dev/null; then
  fail "tevbd died during the soak"
else
  "$bin/tevAdminTool" daemon check --host 127.0.0.1 --port "$port" >"$run/check.log" 2>&1 ||
    fail "tevbd does not answer after the load: $(cat "$run/check.log")"
  others_before=$((fds_before - loops_before - kept_before))
  for _ in $(seq 60); do
    read -r fds_after loops_after kept_after < <(descriptors "$daemon")
    (((fds_after - loops_after - kept_after) <= others_before)) && break
    sleep 0.5
  done
  echo "tevbd: $fds_before descriptors before the load ($loops_before of its event loops," \
    "$kept_before kept processes), $fds_after after it drained ($loops_after of its event" \
    "loops, $kept_after kept processes)"
  (((fds_after - loops_after - kept_after) == others_before)) ||
    fail "tevbd holds $((fds_after - loops_after - kept_after)) descriptors besides its" \
      "loops' and kept processes', $others_before before"
  # The daemon keeps at most 64 of the processes it is asked about.
  ((kept_after <= 64)) || fail "tevbd keeps $kept_after processes' handles, more than its 64"
  # Two listening sockets and their two epoll descriptors per loop, a loop per processor or so:
  # far more would be a leak in the loops' own. The daemon counts the processors that are
  # online, not those the soak may run on: under taskset, nproc gives fewer than the loops the
  # daemon may start.
  (((loops_after - loops_before) <= 4 * ($(getconf _NPROCESSORS_ONLN) + 1))) ||
    fail "tevbd's event loops hold $((loops_after - loops_before)) descriptors more than before"
  kill -TERM "$daemon"
  daemon_status=0
  wait "$daemon" || daemon_status=$?
  forget "$daemon"
  echo "tevbd: exited with status $daemon_status"
  if ((daemon_status != 0)); then
    fail "tevbd exited with status $daemon_status"
    tail -n 20 "$run/tevbd.out" >&2
  fi
  [ ! -e "$run/tevbd.pid" ] || fail "tevbd left its pid file"
fi

reports=$(find "$run/sanitizer" -type f | wc -l)
echo "sanitizers: $reports reports"
if ((reports > 0)); then
  fail "$reports sanitizer reports"
  for f in $(find "$run/sanitizer" -type f | head -n 3); do
    echo "--- $f" >&2
    head -n 40 "$f" >&2
  done
fi

if ((${#failures[@]} > 0)); then
  echo "soak: ${#failures[@]} failures; the run directory $run is kept" >&2
  exit 1
fi
rm -rf "$run"
echo "soak: passed ($seconds s)"
