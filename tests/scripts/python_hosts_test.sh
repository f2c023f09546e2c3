#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package across hosts: two hosts of namespaces (test_hosts.sh: each its own name,
# process table and tevbd) share a directory. A Python holder on host a is refused to a Python
# process on host b, which asks a's daemon; once the holder is killed, b lists its lock as dead,
# and takes over or releases it.
set -uo pipefail

build=$(readlink -f "${1:?usage: python_hosts_test.sh BUILD_DIR}")
suite="Python multi-host suite"
scripts=$(dirname "$(readlink -f "$0")")
source "$scripts/test_hosts.sh"
python=/usr/bin/python3
[ -x "$python" ] || skip "$python is missing (package python3)"
grep -q '^CMAKE_C_FLAGS:.*sanitize' "$build/CMakeCache.txt" &&
  skip "the Python package is checked across hosts with the optimised build only"
# The build's library, in its library directory (lib/<multiarch triplet> on Debian; lib when
# that directory is absolute), as the top CMakeLists.txt places it.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -z $libdir || $libdir == /* ]] && libdir=lib
library=$build/$libdir/libtev.so.1
[ -f "$library" ] || { echo "FAIL: $library is not built"; exit 1; }
start_hosts "198.18.$((run % 250 + 1))" a b
shared="$work/shared"
mkdir -p "$shared"

# Runs Python code $2 on host $1 with the package of the source tree and the build's library.
py() {
  local h=$1 code=$2
  shift 2
  on "$h" env TEV_LIBRARY="$library" PYTHONPATH="$scripts/../../python" \
    PYTHONDONTWRITEBYTECODE=1 "$python" -c "$code" "$@"
}
holder='
import os, signal, sys, tev
tev.init("python holder")
tev.EditLock(sys.argv[1], reason="held from Python").acquire()
print("held", os.getpid(), flush=True)
signal.pause()
'
taker='
import sys, tev
try:
    with tev.EditLock(sys.argv[1]):
        print("got", tev.details(sys.argv[1])[0].host)
except tev.AlreadyLocked as e:
    print("refused", e.owner.host, e.owner.pid, e.owner.application)
except tev.Error as e:
    print("error", e.code_name, e.text)
'
lister='
import sys, tev
for lock in tev.list_locks(sys.argv[1]):
    print(lock.owner.host, lock.liveness.name)
print("released", len(tev.release_dead(sys.argv[1])))
'

on a nft add table inet tevcount
on a nft add chain inet tevcount in '{ type filter hook input priority 0; policy accept; }'
on a nft add rule inet tevcount in ip saddr "${address[b]}" tcp dport "$port" counter
packets_b_to_a() {
  on a nft list chain inet tevcount in | sed -n 's/.*packets \([0-9]*\).*/\1/p' | head -1
}

start_daemon a
start_daemon b

# ---- A live Python holder on a is refused to Python on b: by its lock, else by a's daemon ----

py a "$holder" "$shared/s1" >"$work/s1.out" 2>&1 &
wait_line "$work/s1.out" '^held'
s1_pid=$(field held <"$work/s1.out")
before=$(packets_b_to_a)
expect "b is refused a's live lock, with its owner" "refused hosta $s1_pid python holder" \
  "$(py b "$taker" "$shared/s1")"
expect "b needed no daemon: the holder's liveness lock told" "$before" "$(packets_b_to_a)"
# The same holder in a stake without its liveness lock (an older build's, or past its cap of kept
# files): only a's daemon can tell.
cp "$shared/s1.orvlck" "$shared/s1-copy.orvlck"
before=$(packets_b_to_a)
expect "b is refused a's live lock on the copy" "refused hosta $s1_pid python holder" \
  "$(py b "$taker" "$shared/s1-copy")"
[ "$(packets_b_to_a)" -gt "$before" ] && asked=yes || asked=no
expect "b asked a's daemon" yes "$asked"
rm "$shared/s1-copy.orvlck"
expect "b lists a's lock as alive" "hosta ALIVE
released 0" "$(py b "$lister" "$shared")"

# ---- Once a's holder is killed, b lists it as dead and takes it over ----

kill_on a "$s1_pid"
expect "b lists a's killed holder's lock as dead and releases it" "hosta DEAD
released 1" "$(py b "$lister" "$shared")"
py a "$holder" "$shared/s2" >"$work/s2.out" 2>&1 &
wait_line "$work/s2.out" '^held'
kill_on a "$(field held <"$work/s2.out")"
expect "b takes over the lock of a's killed holder" "got hostb" "$(py b "$taker" "$shared/s2")"
[ -e "$shared/s2.orvlck" ] && left=yes || left=no
expect "b's release at the end of its block leaves no Lock-Stake file" no "$left"

finish ""
