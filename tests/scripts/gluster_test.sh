#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Edit Locks between hosts on a real distributed file system: four test hosts (test_hosts.sh)
# mount one GlusterFS volume, each through its own client (gluster_setup.sh), and
#   - the torture test runs its holders on hosts a, b and c, on the same paths through their own
#     mounts, with random SIGKILLs, and its administrator on host d;
#   - processes on hosts a and b add to a counter file inside the held section, and no
#     increment is lost;
#   - the storage server is cut off while host a holds a lock and host b asks for it.
set -uo pipefail

build=$(readlink -f "${1:?usage: gluster_test.sh BUILD_DIR}")
suite="GlusterFS suite"
scripts=$(dirname "$(readlink -f "$0")")
source "$scripts/gluster_setup.sh"
private_mounts "$@"
source "$scripts/test_hosts.sh"
[ -x "$bin/editlock_torture_test" ] || { echo "FAIL: the torture test is not built"; exit 1; }

start_hosts "198.19.$((run % 250 + 1))" a b c d
start_storage
for h in a b c d; do
  mount_storage "$h"
  start_daemon "$h"
done
mount_storage_here
echo "hosts, daemons, storage and mounts ready after" \
  "$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $suite_start }")s"

# ---- The torture test across hosts ----

# Host d's network, and its hosts file, for the referee: its last checks ask the hosts' daemons.
torture="$mounted/torture"
mkdir "$torture"
holders=""
for h in a b c; do holders+="${init[$h]}:$torture "; done
ip netns exec "${tag}d" env TEV_TORTURE_DAEMON_PORT="$port" TEV_TORTURE_DIR="$torture" \
  TEV_TORTURE_HOSTS="$holders" TEV_TORTURE_ADMIN_HOST="${init[d]}:$torture" \
  TEV_TORTURE_SECONDS="${TEV_TORTURE_SECONDS:-20}" TEV_TORTURE_HOLDERS="${TEV_TORTURE_HOLDERS:-6}" \
  TEV_TORTURE_KILL_US="${TEV_TORTURE_KILL_US:-40000}" \
  TEV_TORTURE_BACKOFF_US="${TEV_TORTURE_BACKOFF_US:-20000}" TEV_TORTURE_KEEP_LEFTOVERS=1 \
  "$bin/editlock_torture_test" --gtest_filter=TortureTest.AtMostOneHolderAndNoMalformedFile \
  >"$work/torture.out" 2>&1 &
# The referee runs as a job, so that a signal to the suite cleans up at once rather than after the
# run. The clean-up ends the referee and the processes it started before the mounts they work in:
# stopped, the referee starts no more of them.
referee=$!
stop_referee() {
  kill -STOP "$referee" 2>/dev/null || return 0
  for child in $(pgrep -P "$referee"); do kill -KILL "$child"; done
  kill -KILL "$referee"
  kill -CONT "$referee"
  wait_gone "$referee" 10
}
cleanup_steps=(stop_referee "${cleanup_steps[@]}")
# A process can wait in the file system for an answer that never comes, and then even SIGKILL
# leaves it there (and the referee waiting for it): the run is bounded, and the clean-up kills the
# clients, which makes every call waiting in them fail.
torture_limit=$((${TEV_TORTURE_SECONDS:-20} + 120))
if wait_gone "$referee" "$torture_limit"; then
  wait "$referee"
  torture_status=$?
else
  echo "FAIL: the torture did not end within ${torture_limit}s; waiting in the file system:"
  ps -eo pid,stat,wchan:24,args | awk '$2 ~ /^D/' | grep -F "$torture"
  stop_referee
  torture_status=124
fi
expect "the torture test across hosts passes" 0 "$torture_status"
grep '^torture:' "$work/torture.out"
torture_figures=$(sed -n 's/^torture: \([0-9]* \(lock cycles\|malformed\|temporary\).*\)/\1/p' \
  "$work/torture.out" | paste -sd ';' | sed 's/;/; /g')
# The referee checked that every temporary file is a killed writer's and left them. They are made
# older than a minute, then removed by the README's command; Lock-Stake files alone remain.
find "$torture" -name '.tevstake-*.tmp' -exec touch -d '-2 minutes' {} +
find "$torture" -name '.tevstake-*.tmp' -mmin +1 -delete
left=$(find "$torture" -mindepth 1 ! -name '*.orvlck' | wc -l)
expect "the README's clean-up leaves only Lock-Stake files after the torture" 0 "$left"

# ---- No update is lost ----

counter="$mounted/counter"
echo 0 >"$counter"
echo "counter" >"$mounted/counted"
count_seconds=8
for h in a b; do
  for n in 1 2; do
    on "$h" "$bin/multihost_helper" count "$mounted/counted" "$counter" "$count_seconds" \
      >"$work/count-$h$n.out" 2>&1 &
  done
done
wait_counts() {
  for _ in $(seq $(((count_seconds + 30) * 20))); do
    [ "$(cat "$work"/count-*.out | grep -c '^increments')" -eq 4 ] && return 0
    sleep 0.05
  done
}
wait_counts
sum=$(sed -n 's/^increments //p' "$work"/count-*.out | awk '{ s += $1 } END { print s + 0 }')
expect "every counting process ended" 4 "$(cat "$work"/count-*.out | grep -c '^increments')"
expect "no counting process met an unexpected failure" 0 \
  "$(cat "$work"/count-*.out | grep -c '^unexpected')"
expect "the counter holds every increment ($sum)" "$sum" "$(tr -d '\n' <"$counter")"
[ "$sum" -gt 0 ] && counted=yes || counted=no
expect "the counting processes took the lock" yes "$counted"

# ---- The storage server cut off ----

echo "data" >"$mounted/cut"
hold_as a 0 "$mounted/cut" "$work/cut.out"
holder=$held_pid
cut_storage
t0=$(date +%s.%N)
out=$(on b timeout 120 "$bin/multihost_helper" try "$mounted/cut")
status=$?
cut_seconds=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $t0 }")
echo "during the cut: $(tr '\n' ' ' <<<"$out")after ${cut_seconds}s"
expect "the request during the cut ends by itself" 0 "$status"
[ "$(field rc <<<"$out")" != 0 ] && refused=yes || refused=no
expect "the request during the cut fails" yes "$refused"
# The client gives up after the ping time-out; the bound leaves room for the reconnection
# attempts and the library's own tries around it.
bound=$((storage_ping_timeout * 4))
awk "BEGIN { exit !($cut_seconds <= $bound) }" && within=yes || within=no
expect "it fails within ${bound}s" yes "$within"
heal_storage
end=$((SECONDS + wait_bound))
while ((SECONDS < end)); do
  on b "$bin/multihost_helper" owner "$mounted/cut" | grep -q '^owner' && break
  sleep 0.05
done
expect "after the cut the lock is still a's" "hosta $holder" \
  "$(on b "$bin/multihost_helper" owner "$mounted/cut" | field owner)"
expect "after the cut b is refused a's live lock" 1 \
  "$(on b "$bin/multihost_helper" try "$mounted/cut" | field rc)"

finish "torture: $torture_figures; counter $sum; cut answered after ${cut_seconds}s"
