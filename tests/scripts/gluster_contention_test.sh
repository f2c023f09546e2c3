#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many hosts contending for one Edit Lock on a real distributed file system: N test hosts
# (test_hosts.sh; 100 unless TEV_CONTENTION_HOSTS says otherwise) mount one GlusterFS volume, each
# through its own client (gluster_setup.sh), each runs its own tevbd, and one process on each host
# takes and releases the lock on one path as fast as it can for TEV_CONTENTION_SECONDS (20). Every
# refused get reads the stake of a live holder on another host and asks that host's daemon; on
# GlusterFS every file lock is a round trip to the server. No release may fail: a holder's
# release must never lose to the crowd of contenders. The figures (hand-offs a second, releases)
# are printed for bench/RESULTS.md; timing is never the verdict.
set -uo pipefail

build=$(readlink -f "${1:?usage: gluster_contention_test.sh BUILD_DIR}")
suite="GlusterFS contention suite"
scripts=$(dirname "$(readlink -f "$0")")
source "$scripts/gluster_setup.sh"
private_mounts "$@"
source "$scripts/test_hosts.sh"
[ -x "$bin/editlock_helper" ] || { echo "FAIL: editlock_helper is not built"; exit 1; }

count=${TEV_CONTENTION_HOSTS:-100}
seconds=${TEV_CONTENTION_SECONDS:-20}
[[ $count =~ ^[0-9]+$ ]] && ((count >= 2 && count <= 200)) ||
  { echo "FAIL: TEV_CONTENTION_HOSTS must be 2 to 200"; exit 1; }
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 1 && seconds <= 60)) ||
  { echo "FAIL: TEV_CONTENTION_SECONDS must be 1 to 60"; exit 1; }
names=()
for i in $(seq "$count"); do names+=("n$i"); done

start_hosts "198.19.$((run % 250 + 1))" "${names[@]}"
start_storage
# Every client at once, then each waited for: one after the other would take minutes.
for h in "${names[@]}"; do
  on "$h" glusterfs -N --volfile-server="$server" --volfile-id="$volume" "${client_options[@]}" \
    --log-file="$storage_dir/client-$h.log" "$mounted" </dev/null >"$work/client-$h.out" 2>&1 &
  client_job[$h]=$!
done
for h in "${names[@]}"; do
  wait_mounted on "$h" || storage_failed "host $h cannot mount the volume"
done
# Each daemon is checked from its own host only: every host from every other would be N * N.
for h in "${names[@]}"; do
  on "$h" "$bin/tevbd" -portnum "$port" -pid-file "$work/$h.daemon1.pid" \
    >"$work/$h.daemon1.log" 2>&1 &
done
for h in "${names[@]}"; do
  end=$((SECONDS + wait_bound))
  until [ "$(on "$h" "$bin/multihost_helper" check "host$h" | field rc)" = 0 ]; do
    ((SECONDS < end)) || { echo "FAIL: the daemon of host $h does not answer"; exit 1; }
    sleep 0.05
  done
done
mount_storage_here
echo "$count hosts, daemons, storage and mounts ready after" \
  "$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $suite_start }")s"

path="$mounted/contended.dat"
stop="$work/stop"
declare -A contender=()
for h in "${names[@]}"; do
  # The helper answers "contending", then, once the stop file exists (or after 60 s at most),
  # "contended GRANTED FAILEDRELEASES"; its input ends after the one command, and it exits.
  printf 'contend %s %s\n' "$path" "$stop" |
    on "$h" "$bin/editlock_helper" >"$work/contend-$h.out" 2>&1 &
  contender[$h]=$!
done
end=$((SECONDS + wait_bound))
for h in "${names[@]}"; do
  until grep -q '^contending' "$work/contend-$h.out" 2>/dev/null; do
    ((SECONDS < end)) || { echo "FAIL: the contender on host $h did not start"; exit 1; }
    sleep 0.05
  done
done
t0=$(date +%s.%N)
sleep "$seconds"
touch "$stop"
for h in "${names[@]}"; do
  wait_gone "${contender[$h]}" 90 || { echo "note: the contender on $h did not end: SIGKILL"
                                        kill -KILL "${contender[$h]}" 2>/dev/null; }
done
elapsed=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $t0 }")

granted=0
failed=0
answered=0
for h in "${names[@]}"; do
  line=$(grep '^contended ' "$work/contend-$h.out")
  [ -n "$line" ] || continue
  answered=$((answered + 1))
  read -r _ g f <<<"$line"
  granted=$((granted + g))
  failed=$((failed + f))
done
rate=$(awk "BEGIN { printf \"%.1f\", $granted / $elapsed }")
echo "$count hosts for ${elapsed}s: $granted hand-offs ($rate a second), $failed failed releases"
expect "every contender answered" "$count" "$answered"
expect "no release failed" 0 "$failed"
[ "$granted" -gt 0 ] && handed=yes || handed=no
expect "the lock changed hands" yes "$handed"
expect "no Lock-Stake file is left" no "$([ -e "$path.orvlck" ] && echo yes || echo no)"

finish "$count hosts: $granted hand-offs in ${elapsed}s ($rate a second), $failed failed releases"
