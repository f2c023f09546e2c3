#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-file locks on a GlusterFS volume, where the servers keep flock(2) and fcntl locks as one
# lock: two test hosts (test_hosts.sh) mount the volume (gluster_setup.sh), and
#   - while host a holds a tev write lock, flock(1) and Python's fcntl.lockf are refused on both
#     hosts;
#   - a tev read lock on host a whose conversion to a write lock is refused (host b holds a
#     shared flock) is still held afterwards: neither tool on host b gets the file.
set -uo pipefail

build=$(readlink -f "${1:?usage: gluster_filelock_test.sh BUILD_DIR}")
suite="GlusterFS whole-file lock suite"
scripts=$(dirname "$(readlink -f "$0")")
source "$scripts/gluster_setup.sh"
private_mounts "$@"
source "$scripts/test_hosts.sh"
python_lock=$(readlink -f "$scripts/../helpers/python_lock.py")
for program in /usr/bin/flock /usr/bin/python3; do
  [ -x "$program" ] || skip "$program is missing (packages util-linux, python3)"
done
[ -x "$bin/filelock_helper" ] || { echo "FAIL: $bin/filelock_helper is not built"; exit 1; }

start_hosts "198.19.$((run % 250 + 1))" a b
start_storage
for h in a b; do
  mount_storage "$h"
  start_daemon "$h"
done
mount_storage_here
file="$mounted/data"
echo data >"$file"

# The exit status of one try of a tool on host $1: 0 it had the lock, 1 it was refused.
try_flock() { on "$1" /usr/bin/flock -n "$2" "$file" true; echo $?; }
try_lockf() { on "$1" /usr/bin/python3 "$python_lock" lockf "$2" "$file"; echo $?; }

# filelock_helper on host a, driven through a FIFO; its answers go to a file.
mkfifo "$work/helper.in"
exec 7<>"$work/helper.in"
on a "$bin/filelock_helper" <"$work/helper.in" >"$work/helper.out" 2>&1 &
helper=$!
cleanup_steps=(stop_helper "${cleanup_steps[@]}")
stop_helper() { echo exit >&7; wait_gone "$helper" 10; }
ask() {  # ask COMMAND: the helper's next answer line
  local before end=$((SECONDS + wait_bound))
  before=$(wc -l <"$work/helper.out")
  echo "$1" >&7
  while ((SECONDS < end)); do
    [ "$(wc -l <"$work/helper.out")" -gt "$before" ] && break
    sleep 0.05
  done
  tail -n 1 "$work/helper.out"
}
wait_line "$work/helper.out" '^ready' || { echo "FAIL: the helper did not start"; exit 1; }
fd=$(ask "open $file" | sed -n 's/^fd //p')

echo "--- a tev write lock on host a"
expect "host a takes the write lock" "0 -" "$(ask "write $fd")"
expect "flock -x on host b is refused" 1 "$(try_flock b -x)"
expect "flock -s on host b is refused" 1 "$(try_flock b -s)"
expect "lockf on host b is refused" 1 "$(try_lockf b ex)"
expect "flock -x by another process of host a is refused" 1 "$(try_flock a -x)"
expect "host a releases" "0 -" "$(ask "release $fd")"
expect "then flock -x on host b has it" 0 "$(try_flock b -x)"

echo "--- a refused conversion keeps the read lock"
expect "host a takes a read lock" "0 -" "$(ask "read $fd")"
mkfifo "$work/reader.in"
exec 8<>"$work/reader.in"
on b /usr/bin/flock -n -s "$file" sh -c 'echo held; read line' <"$work/reader.in" \
  >"$work/reader.out" 2>&1 &
reader=$!
wait_line "$work/reader.out" '^held' || echo "note: host b's reader did not say held"
expect "the write lock is refused while host b reads" \
  "1 File is already locked by some other process." "$(ask "write $fd")"
echo >&8
wait_gone "$reader" 10
expect "flock -x on host b is still refused" 1 "$(try_flock b -x)"
expect "lockf on host b is still refused" 1 "$(try_lockf b ex)"
expect "flock -s on host b shares the read lock" 0 "$(try_flock b -s)"
expect "host a releases" "0 -" "$(ask "release $fd")"
expect "then lockf on host b has it" 0 "$(try_lockf b ex)"

finish ""
