#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails, and ends them by process id, when daemons of this build directory are still running after
# the suite: its tevbd and tevcompatd, and GlusterFS processes of the suites' volumes, which keep
# their state in the build directory (tev-gluster-*).
set -u
daemon=$(readlink -f "$1/bin/tevbd")
compat=$(readlink -f "$1/bin/tevcompatd")
storage="$(readlink -f "$1")/tev-gluster-"
# The scan runs a fixed number of programs, not several per process: on a loaded machine with
# thousands of processes, one per process took longer than the check may.
glob_quoted() { printf '%s' "$1" | sed 's/[][*?\\]/\\&/g'; }
# The ctest above process $1, if any: a daemon below a running ctest belongs to a test of another
# run in this build directory, still going. (This run's tests have all ended by now, and what
# they left behind has lost them as ancestors.)
ctest_above() {
  local p=$1 stat exe hops
  for ((hops = 0; hops < 64; hops++)); do
    read -r stat 2>/dev/null <"/proc/$p/stat" || return 1
    read -r _ p _ <<<"${stat##*) }"
    ((p > 1)) || return 1
    exe=$(readlink "/proc/$p/exe" 2>/dev/null)
    [ "${exe##*/}" = ctest ] && { echo "$p"; return 0; }
  done
  return 1
}
# The start time of process $1 (clock ticks after boot): with its id, which the kernel gives out
# again, it names the process.
started_at() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}
# Whether process $1 is still the one found, started at $2.
same_process() { [ "$(started_at "$1")" = "$2" ]; }
left=()
declare -A start=()
while read -r pid; do
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || continue
  [ -n "$state" ] && [ "$state" != Z ] || continue
  if runner=$(ctest_above "$pid"); then
    echo "note: pid $pid belongs to a test of another ctest run (pid $runner) here; left alone"
    continue
  fi
  start[$pid]=$(started_at "$pid") || continue
  left+=("$pid")
done < <(
  {
    find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$(glob_quoted "$daemon")" \
      -o -lname "$(glob_quoted "$compat")" \) -printf '%h\n' 2>/dev/null
    grep -lsaF -- "$storage" /proc/[0-9]*/cmdline 2>/dev/null
  } | sed -n 's|^/proc/\([0-9][0-9]*\).*|\1|p' | sort -un)
if ((${#left[@]} == 0)); then
  echo "no tevbd or tevcompatd of $1 is running"
  exit 0
fi
# Each signal goes only to the process found: an id that has ended may be another's already.
for pid in "${left[@]}"; do
  echo "left running: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  same_process "$pid" "${start[$pid]}" && kill -TERM "$pid" 2>/dev/null
done
for _ in $(seq 50); do
  alive=0
  for pid in "${left[@]}"; do same_process "$pid" "${start[$pid]}" && alive=1; done
  ((alive)) || break
  sleep 0.1
done
for pid in "${left[@]}"; do
  same_process "$pid" "${start[$pid]}" && kill -KILL "$pid" 2>/dev/null
done
echo "FAIL: ${#left[@]} daemon(s) of this build outlived the suite"
exit 1
