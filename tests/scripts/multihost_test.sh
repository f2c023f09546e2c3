#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Three hosts that share one directory (test_hosts.sh makes them of namespaces, each with its own
# name, process table and tevbd). The suite places process ids so that a host judging another
# host's lock owner from its own process table would change the answer.
#
#   multihost_test.sh BUILD_DIR            the hosts share a local directory
#   multihost_test.sh BUILD_DIR --gluster  they share a GlusterFS volume, each through its own
#                                          mount (gluster_setup.sh)
set -uo pipefail

build=$(readlink -f "${1:?usage: multihost_test.sh BUILD_DIR [--gluster]}")
storage=${2:-}
suite="multi-host suite${storage:+ on GlusterFS}"
scripts=$(dirname "$(readlink -f "$0")")
[ -n "$storage" ] && source "$scripts/gluster_setup.sh" && private_mounts "$@"
source "$scripts/test_hosts.sh"

if [ -n "$storage" ]; then
  start_hosts "198.19.$((run % 250 + 1))" a b c
  start_storage
  for h in a b c; do mount_storage "$h"; done
  mount_storage_here
  shared=$mounted
else
  start_hosts "198.18.$((run % 250 + 1))" a b c
  shared="$work/shared"
  mkdir -p "$shared"
fi

# Starts a long sleep on host $1 as its process $2, printing its id to $3.
decoy() {
  : >"$3"
  on "$1" sh -c 'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; sleep 1000 & echo $!; wait' \
    sh "$2" >"$3" 2>&1 &
  wait_line "$3" '^[0-9]' || missing "host $1's decoy gives its process id" "$3"
}

# Packets from host b to host a's daemon port, counted on host a.
on a nft add table inet tevcount
on a nft add chain inet tevcount in '{ type filter hook input priority 0; policy accept; }'
on a nft add rule inet tevcount in ip saddr "${address[b]}" tcp dport "$port" counter
packets_b_to_a() {
  on a nft list chain inet tevcount in | sed -n 's/.*packets \([0-9]*\).*/\1/p' | head -1
}

lock_file() { echo "$shared/$1"; }
stake() { echo "$shared/$1.orvlck"; }
for name in s1 s2 s3 s5; do echo "data of $name" >"$(lock_file $name)"; done

# ---- Daemons and identities ----

start_daemon a
start_daemon b
# Host c's daemon is left to the library: the first initialisation on c launches it.
expect "host a records itself as hosta" hosta "$(on a "$bin/multihost_helper" whoami)"
expect "host b records itself as hostb" hostb "$(on b "$bin/multihost_helper" whoami)"
expect "host c, named after localhost on the loopback line, records itself as hostc" hostc \
  "$(on c "$bin/multihost_helper" whoami)"
wait_daemon c
# A launch returns as soon as its program runs: a daemon launched by a second initialisation that
# finds the port taken may still be leaving.
end=$((SECONDS + wait_bound))
while ((SECONDS < end)); do [ "$(on c pgrep -c -x tevbd)" = 1 ] && break; sleep 0.05; done
expect "the library launched host c's own daemon" 1 "$(on c pgrep -c -x tevbd)"
expect "host a reaches host c's launched daemon as hostc" 0 \
  "$(on a "$bin/multihost_helper" check hostc | field rc)"

# ---- A live owner on a is refused to b: by its lock on the stake, else by a's daemon ----

# Host b has no process 3000, so b judging a's owner from its own table would call it dead.
on b kill -0 3000 2>/dev/null && echo "note: host b unexpectedly has a process 3000"
hold_as a 3000 "$(lock_file s1-held)" "$work/s1.out"
expect "a's holder of s1 runs as process 3000 of host a" 3000 "$(field held <"$work/s1.out")"
before=$(packets_b_to_a)
out=$(on b "$bin/multihost_helper" try "$(lock_file s1-held)")
expect "b is refused the lock a's holder keeps its liveness lock on" 1 "$(field rc <<<"$out")"
expect "b needed no daemon to tell" "$before" "$(packets_b_to_a)"
# The same holder recorded in a stake without its liveness lock, as an older build or a holder
# past its cap of kept files leaves it: only a's daemon can tell.
on a cp "$(stake s1-held)" "$(stake s1)"
before=$(packets_b_to_a)
out=$(on b "$bin/multihost_helper" try "$(lock_file s1)")
expect "b is refused a's live lock" 1 "$(field rc <<<"$out")"
[ "$(packets_b_to_a)" -gt "$before" ] && asked=yes || asked=no
expect "b asked a's daemon" yes "$asked"
expect "the lock is still a's" "hosta 3000" "$(on b "$bin/multihost_helper" owner "$(lock_file s1)" | field owner)"

# ---- When a's owner has ended, b takes the lock over as dead ----

# Host b runs a process 3100 created before a's owner 3100: b judging from its own table would
# call a's owner alive.
decoy b 3100 "$work/sleeper.out"
expect "host b's decoy runs as process 3100" 3100 "$(head -1 "$work/sleeper.out")"
hold_as a 3100 "$(lock_file s2)" "$work/s2.out"
expect "a's holder of s2 runs as process 3100 of host a" 3100 "$(field held <"$work/s2.out")"
kill_on a 3100
out=$(on b "$bin/multihost_helper" try "$(lock_file s2)")
expect "b takes over the lock of a's ended process" 0 "$(field rc <<<"$out")"
expect "the lock of s2 is b's now" hostb "$(field owner <<<"$out" | cut -d' ' -f1)"

# ---- With a's daemon down, b gets the daemon's failure and leaves the lock alone ----

hold_as a 0 "$(lock_file s3)" "$work/s3.out"
dead=$held_pid
kill_on a "$dead"
# Its port is closed once the process has ended; its pid file goes a moment before that.
daemon_a=$(cat "$work/a.daemon1.pid")
on a kill -TERM "$daemon_a"
wait_ended a "$daemon_a"
expect_unjudged b a "$(lock_file s3)"
start_daemon a 2

# ---- TEV_DONT_QUERY_REMOTE_HOSTS on b: a's locks are undetermined, no connection is made ----

for value in "hosta" "" "  other	HOSTA  "; do
  before=$(packets_b_to_a)
  out=$(on b env TEV_DONT_QUERY_REMOTE_HOSTS="$value" "$bin/multihost_helper" try "$(lock_file s1)")
  expect "TEV_DONT_QUERY_REMOTE_HOSTS='$value': a's owner is undetermined" 5 "$(field rc <<<"$out")"
  expect "TEV_DONT_QUERY_REMOTE_HOSTS='$value': no packet reached a's daemon" "$before" \
    "$(packets_b_to_a)"
done

# ---- A partition between a and b: a bounded failure, not a hang ----

on a nft add table inet tevpartition
on a nft add chain inet tevpartition in '{ type filter hook input priority -10; policy accept; }'
on a nft add rule inet tevpartition in ip saddr "${address[b]}" drop
t0=$(date +%s.%N)
out=$(on b timeout 100 "$bin/multihost_helper" try "$(lock_file s1)")
status=$?
partition_seconds=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $t0 }")
expect "the partitioned request ends by itself" 0 "$status"
expect "b gets a system error across the partition" 18 "$(field rc <<<"$out")"
expect "the error is the connection's time-out, naming the daemon" \
  "Connection timed out (tevbd on host \"hosta\", port $port)" "$(field text <<<"$out")"
on a nft delete table inet tevpartition
out=$(on b "$bin/multihost_helper" try "$(lock_file s1)")
expect "once healed, b is refused a's live lock again" 1 "$(field rc <<<"$out")"

# ---- Host c, named after localhost, records and is asked under its own name ----

hold_as c 0 "$(lock_file s5)" "$work/s5.out"
c_owner=$held_pid
expect "c's Lock-Stake file names hostc" "hostc $c_owner" \
  "$(on a "$bin/multihost_helper" owner "$(lock_file s5)" | field owner)"
grep -q localhost "$(stake s5)" && named=localhost || named=hostc
expect "c's Lock-Stake file does not say localhost" hostc "$named"
out=$(on a "$bin/multihost_helper" try "$(lock_file s5)")
expect "a is refused c's live lock, asking c's daemon" 1 "$(field rc <<<"$out")"

# ---- tevAdminTool on c lists the locks of all three hosts and releases only the dead ones ----

# The owners on a and b get process ids that make a judgement from c's own table wrong: c has no
# process with a live owner's id, and a decoy, older than the owner, with a dead owner's id.
admin="$shared/admin"
mkdir -p "$admin"
declare -A placed=([a-live]=3200 [a-dead]=3300 [b-live]=3400 [b-dead]=3500 [c-live]=0 [c-dead]=0)
for h in a b; do
  decoy c "${placed[$h-dead]}" "$work/decoy-$h.out"
  expect "c's decoy runs as process ${placed[$h-dead]}" "${placed[$h-dead]}" \
    "$(head -1 "$work/decoy-$h.out")"
done
for h in a b c; do
  for state in live dead; do
    echo "data" >"$admin/$h-$state"
    hold_as "$h" "${placed[$h-$state]}" "$admin/$h-$state" "$work/admin-$h-$state.out"
  done
  kill_on "$h" "$(field held <"$work/admin-$h-dead.out")"
done
listing=$(on c "$bin/tevAdminTool" list --raw --noheadings --output PATH,HOST,USER,PID "$admin")
for h in a b c; do
  for state in live dead; do
    pid=$(field held <"$work/admin-$h-$state.out")
    grep -qx "$admin/$h-$state host$h [^ ]* $pid" <<<"$listing" && listed=yes || listed=no
    expect "c lists $h's $state lock under host$h" yes "$listed"
  done
done
on c "$bin/tevAdminTool" release "$admin" >"$work/release.out" 2>&1
expect "the release says some locks were left in place" 1 "$?"
for h in a b c; do
  [ -e "$admin/$h-live.orvlck" ] && left=yes || left=no
  expect "$h's live lock is left in place" yes "$left"
  [ -e "$admin/$h-dead.orvlck" ] && left=yes || left=no
  expect "$h's dead lock is released" no "$left"
done

# ---- Summary ----

finish "partition bound ${partition_seconds}s"
