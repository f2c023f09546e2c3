#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The starters of the host suites (test_hosts.sh), run on this host alone: the suite's daemon
# port comes from the reservation every test process shares and stays reserved while the suite
# runs; a holder started over the output file of an earlier one reports its own process id, never
# the earlier one's or none; and a helper that reports nothing usable fails the suite at once with
# what it printed, before anything goes on with an empty value.
# Usage: host_helpers_test.sh BUILD_DIR
set -uo pipefail

build=$(readlink -f "${1:?usage: host_helpers_test.sh BUILD_DIR}")
suite="host helpers suite"
scripts=$(dirname "$(readlink -f "$0")")
source "$scripts/test_hosts.sh"

# Every host is this one: no namespaces, the placeholder daemon port of isolated_run_helper.
on() {
  shift
  env -u TEV_DONT_QUERY_REMOTE_HOSTS "$@"
}

# ---- The daemon port ----

first_ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
expect "the daemon port $port lies below the ephemeral range ($first_ephemeral)" yes \
  "$( ((port < first_ephemeral)) && echo yes || echo no)"
# The reservation is an open-file-description lock on the port's byte of the shared file.
reserved=$(python3 - "$port" <<'PY'
import fcntl, os, struct, sys
fd = os.open("/tmp/tev-test-ports.lock", os.O_RDWR)
try:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, int(sys.argv[1]), 1, 0))
    print("free")
except OSError:
    print("reserved")
PY
)
expect "the daemon port stays reserved while the suite runs" reserved "$reserved"

# ---- Holders report their own process id ----

# The same output file for every holder, as a suite that starts a second holder under an earlier
# one's name: the job empties it only once it runs, and the earlier holder's line is still there.
out="$work/holder.out"
stale=0
for i in $(seq 20); do
  echo "data" >"$work/lock$i"
  hold_as a 0 "$work/lock$i" "$out"
  tr '\0' ' ' <"/proc/$held_pid/cmdline" 2>/dev/null | grep -qF "hold $work/lock$i" ||
    stale=$((stale + 1))
  kill_on a "$held_pid"
done
expect "each of 20 holders reports its own id" 0 "$stale"

# ---- A helper that reports nothing usable ----

echo "data" >"$work/taken"
hold_as a 0 "$work/taken" "$work/first.out"
first=$held_pid
( hold_as a 0 "$work/taken" "$work/second.out" ) >"$work/refused.out" 2>&1
expect "a refused holder fails the suite" 1 "$?"
grep -q "^FAIL - host a's holder of taken says held" "$work/refused.out" && said=yes || said=no
expect "the failure names the check" yes "$said"
grep -q "^    refused rc 1" "$work/refused.out" && said=yes || said=no
expect "the failure shows what the holder printed" yes "$said"
kill_on a "$first"

( kill_on a "" ) >"$work/nopid.out" 2>&1
expect "ending a process whose id never came fails the suite" 1 "$?"
grep -q "kill: failed to parse" "$work/nopid.out" && said=yes || said=no
expect "without running kill on an empty id" no "$said"

finish "this host alone"
