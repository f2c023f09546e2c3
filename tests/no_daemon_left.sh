#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails, and ends them by process id, when daemons of this build directory are still running after
# the suite: its tevbd and tevcompatd, and GlusterFS processes of the suites' volumes, which keep
# their state in the build directory (tev-gluster-*).
set -u
daemon=$(readlink -f "$1/bin/tevbd")
compat=$(readlink -f "$1/bin/tevcompatd")
storage="$(readlink -f "$1")/tev-gluster-"
left=()
for exe in /proc/[0-9]*/exe; do
  pid=${exe#/proc/}
  pid=${pid%/exe}
  program=$(readlink "$exe" 2>/dev/null)
  if [ "$program" != "$daemon" ] && [ "$program" != "$compat" ]; then
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$storage" || continue
  fi
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || continue
  [ "$state" = Z ] && continue
  left+=("$pid")
done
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
