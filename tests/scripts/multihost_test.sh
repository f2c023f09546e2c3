#!/usr/bin/env bash
# Three hosts that share one directory, made of Linux namespaces: each has its own network
# namespace with an address on one bridge, its own host name (UTS namespace), its own hosts file
# naming the others (/etc/netns/NAME/hosts, which `ip netns exec` binds over /etc/hosts), its own
# PID namespace with a /proc of its own, and its own tevbd. A host that judged another host's lock
# owner from its own process table would see a different process under the same id: the suite
# places process ids so that such a mistake changes the answer.
#
# Needs root, iproute2, nftables and util-linux. When namespaces cannot be made it says so and
# exits 77 (skipped); it never passes without running.
set -uo pipefail

build=$(readlink -f "${1:?usage: multihost_test.sh BUILD_DIR}")
bin=$build/bin
suite_start=$(date +%s.%N)

skip() {
  echo "*** SKIPPED: the multi-host suite did not run: $* ***" >&2
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "it needs root to make namespaces"
for tool in ip nft unshare nsenter; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (the test command installs iproute2, nftables and util-linux)"
done
for program in tevbd tevAdminTool multihost_helper nsinit_helper; do
  [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is not built"; exit 1; }
done

# Names and addresses are unique per run, so that two runs never meet.
run=$$
tag="tev$run"
switch="${tag}s"
net="198.18.$((run % 250 + 1))"
port=$((20000 + run % 20000))
work=$(mktemp -d /tmp/tev-multihost-XXXXXX)
shared="$work/shared"
mkdir -p "$shared"
hosts=(a b c)
declare -A address=([a]="$net.11" [b]="$net.12" [c]="$net.13")
declare -A init=()

# ---- Test hosts ----

# Runs a command on host $1, in all of that host's namespaces, with the suite's daemon port.
on() {
  local h=$1
  shift
  nsenter --target "${init[$h]}" --net --uts --pid --mount -- \
    env -u TEV_DONT_QUERY_REMOTE_HOSTS TEV_PORTNUM="$port" "$@"
}

stop_host() {
  local h=$1 pid
  if [ -n "${init[$h]:-}" ]; then
    for pidfile in "$work/$h".daemon*.pid; do
      [ -f "$pidfile" ] && on "$h" kill -TERM "$(cat "$pidfile")" 2>/dev/null
    done
    # Ending the first process of a PID namespace ends every process left in it.
    kill -TERM "${init[$h]}" 2>/dev/null
    for _ in $(seq 100); do kill -0 "${init[$h]}" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "${init[$h]}" 2>/dev/null
  fi
  ip netns del "$tag$h" 2>/dev/null
  rm -rf "/etc/netns/$tag$h"
}

cleanup() {
  for h in "${hosts[@]}"; do stop_host "$h"; done
  ip netns del "$switch" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

hosts_file() {
  local h=$1
  if [ "$h" = c ]; then
    # Host c names itself after localhost on the loopback line, as many installers do.
    echo "127.0.0.1 localhost hostc"
  else
    echo "127.0.0.1 localhost"
  fi
  for other in "${hosts[@]}"; do echo "${address[$other]} host$other"; done
}

make_host() {
  local h=$1 ns="$tag$1" unshare_pid child=""
  ip netns add "$ns" || return 1
  ip link add name eth0 netns "$ns" type veth peer name "port$h" netns "$switch" || return 1
  ip -n "$switch" link set "port$h" master br0 up || return 1
  ip -n "$ns" addr add "${address[$h]}/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up || return 1
  mkdir -p "/etc/netns/$ns"
  hosts_file "$h" >"/etc/netns/$ns/hosts"
  # No name server: a name missing from the hosts file fails here, it never leaves the machine.
  : >"/etc/netns/$ns/resolv.conf"
  ip netns exec "$ns" unshare --uts --pid --fork --mount-proc "$bin/nsinit_helper" "host$h" \
    </dev/null >/dev/null 2>&1 &
  unshare_pid=$!
  for _ in $(seq 200); do
    child=$(pgrep -P "$unshare_pid" | head -1)
    [ -n "$child" ] && break
    sleep 0.02
  done
  [ -n "$child" ] || return 1
  init[$h]=$child
  for _ in $(seq 200); do
    [ "$(on "$h" hostname 2>/dev/null)" = "host$h" ] && return 0
    sleep 0.02
  done
  return 1
}

ip netns add "$switch" 2>/dev/null || skip "network namespaces cannot be made here"
ip -n "$switch" link add br0 type bridge && ip -n "$switch" link set br0 up ||
  skip "no bridge can be made in a network namespace"
for h in "${hosts[@]}"; do
  make_host "$h" || skip "test host $h (namespaces, veth, unshare) cannot be made"
done
on a nft list tables >/dev/null 2>&1 || skip "nftables does not work in a network namespace"

# ---- Checks ----

failures=0
passed=0
expect() {  # expect NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok   - $1"
    passed=$((passed + 1))
  else
    echo "FAIL - $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
field() { sed -n "s/^$1 //p" | head -1; }  # the value of the first "KEY value" line of stdin

# Waits (bounded) until file $1 holds a line matching $2.
wait_line() {
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts host $1's daemon in the foreground of a background job, and waits until every host
# reaches it.
start_daemon() {
  local h=$1 n=${2:-1}
  on "$h" "$bin/tevbd" -portnum "$port" -pid-file "$work/$h.daemon$n.pid" \
    >"$work/$h.daemon$n.log" 2>&1 &
  wait_daemon "$h"
}
wait_daemon() {
  local h=$1 from
  for from in "${hosts[@]}"; do
    for _ in $(seq 200); do
      [ "$(on "$from" "$bin/multihost_helper" check "host$h" | field rc)" = 0 ] && break
      sleep 0.05
    done
  done
}

# Starts "multihost_helper hold PATH" on host $1 as process id $2 of that host (or any id when $2
# is 0); its output goes to $3. The id is placed through ns_last_pid, the last id the host's PID
# namespace handed out.
hold_as() {
  local h=$1 pid=$2 path=$3 out=$4
  if [ "$pid" -gt 0 ]; then
    on "$h" sh -c 'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; "$2" hold "$3" & wait' \
      sh "$pid" "$bin/multihost_helper" "$path" >"$out" 2>&1 &
  else
    on "$h" "$bin/multihost_helper" hold "$path" >"$out" 2>&1 &
  fi
  wait_line "$out" '^held\|^refused'
}
# Starts a long sleep on host $1 as its process $2, printing its id to $3.
decoy() {
  on "$1" sh -c 'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; sleep 1000 & echo $!; wait' \
    sh "$2" >"$3" 2>&1 &
  wait_line "$3" '^[0-9]'
}
kill_on() {  # kill_on HOST PID: SIGKILL, and wait until it is gone
  on "$1" kill -KILL "$2"
  on "$1" timeout 10 sh -c "while kill -0 $2 2>/dev/null; do sleep 0.05; done"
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
for _ in $(seq 100); do [ "$(on c pgrep -c -x tevbd)" = 1 ] && break; sleep 0.05; done
expect "the library launched host c's own daemon" 1 "$(on c pgrep -c -x tevbd)"
expect "host a reaches host c's launched daemon as hostc" 0 \
  "$(on a "$bin/multihost_helper" check hostc | field rc)"

# ---- A live owner on a is refused to b, which asks a's daemon ----

# Host b has no process 3000, so b judging a's owner from its own table would call it dead.
on b kill -0 3000 2>/dev/null && echo "note: host b unexpectedly has a process 3000"
hold_as a 3000 "$(lock_file s1)" "$work/s1.out"
expect "a's holder of s1 runs as process 3000 of host a" 3000 "$(field held <"$work/s1.out")"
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
dead=$(field held <"$work/s3.out")
kill_on a "$dead"
on a kill -TERM "$(cat "$work/a.daemon1.pid")"
for _ in $(seq 200); do
  [ "$(on b "$bin/multihost_helper" check hosta | field rc)" != 0 ] && break
  sleep 0.05
done
cp "$(stake s3)" "$work/s3.before"
out=$(on b "$bin/multihost_helper" try "$(lock_file s3)")
expect "b gets a system error from a's absent daemon" 18 "$(field rc <<<"$out")"
expect "the error is the refused connection" "Connection refused" "$(field text <<<"$out")"
cmp -s "$(stake s3)" "$work/s3.before" && same=yes || same=no
expect "the Lock-Stake file of s3 is left as it was" yes "$same"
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
expect "the error is the connection's time-out" "Connection timed out" "$(field text <<<"$out")"
on a nft delete table inet tevpartition
out=$(on b "$bin/multihost_helper" try "$(lock_file s1)")
expect "once healed, b is refused a's live lock again" 1 "$(field rc <<<"$out")"

# ---- Host c, named after localhost, records and is asked under its own name ----

hold_as c 0 "$(lock_file s5)" "$work/s5.out"
c_owner=$(field held <"$work/s5.out")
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
listing=$(on c "$bin/tevAdminTool" list "$admin")
for h in a b c; do
  for state in live dead; do
    pid=$(field held <"$work/admin-$h-$state.out")
    grep -q " $admin/$h-$state host$h [^ ]* $pid " <<<"$listing" && listed=yes || listed=no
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

elapsed=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $suite_start }")
echo "multi-host suite: $passed passed, $failures failed, partition bound ${partition_seconds}s," \
  "whole suite ${elapsed}s"
if [ "$failures" -gt 0 ]; then
  for f in "$work"/*.out "$work"/*.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }
  done
fi
[ "$failures" -eq 0 ]
