#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How a Linux process sees the whole-file locks a Windows program takes under Wine: Wine keeps
# them as fcntl record locks, and an exclusive lock taken through a handle open for reading only
# becomes a shared one there (a read-only descriptor cannot hold an fcntl write lock). On Windows
# itself the question does not arise.
# Usage: wine_lock_view_test.sh BUILD_DIR WINE_PREFIX
set -euo pipefail
build=$1
export WINEPREFIX=$2 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No daemon is started as a service of the prefix: see wine_run.sh.
export TEV_NO_DAEMON=1
unset DISPLAY WAYLAND_DISPLAY
helper=$build/bin/win32_helper.exe
command -v cc >/dev/null || { echo "SKIP: no host C compiler for the Linux probe"; exit 77; }
command -v wine >/dev/null || { echo "SKIP: wine is not installed"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=0

# The Linux side: which lock of another process stands in the way of a write lock.
cat >"$work/probe.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv) {
  int fd = open(argv[1], O_RDONLY);
  struct flock fl = {0};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) return 1;
  puts(fl.l_type == F_UNLCK ? "none" : fl.l_type == F_RDLCK ? "shared" : "exclusive");
  return 0;
}
C
cc -o "$work/probe" "$work/probe.c"

file=$work/locked.txt
printf 'some bytes\r\n' >"$file"
while read -r mode access expected; do
  mkfifo "$work/in"
  wine "$helper" filelock "$file" "$mode" $access <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 3>"$work/in"
  for _ in $(seq 300); do grep -q '^rc=' "$work/out" 2>/dev/null && break; sleep 0.1; done
  seen=$("$work/probe" "$file")
  echo "$mode lock through a ${access:-readwrite} handle, seen from Linux: $seen"
  grep -q '^rc=0' "$work/out" || { echo "FAIL: the helper did not lock: $(cat "$work/out" "$work/err")"; failed=1; }
  [ "$seen" = "$expected" ] || { echo "FAIL: expected $expected"; failed=1; }
  echo done >&3
  exec 3>&-
  wait "$pid" || true
  pid=
  rm -f "$work/in"
done <<'ROWS'
exclusive readwrite exclusive
shared readwrite shared
exclusive readonly shared
ROWS
exit "$failed"
