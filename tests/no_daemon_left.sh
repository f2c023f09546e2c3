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
left=()
while read -r pid; do
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || continue
  [ -n "$state" ] && [ "$state" != Z ] && left+=("$pid")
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
for pid in "${left[@]}"; do
  echo "left running: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  kill -TERM "$pid" 2>/dev/null
done
for _ in $(seq 50); do
  alive=0
  for pid in "${left[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  ((alive)) || break
  sleep 0.1
done
for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null; done
echo "FAIL: ${#left[@]} daemon(s) of this build outlived the suite"
exit 1
