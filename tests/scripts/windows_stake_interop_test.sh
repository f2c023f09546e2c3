#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lock-Stake files shared by the Linux build and the Windows build under Wine on one machine:
# a stake either build writes reads field for field the same through the other's tevAdminTool,
# and, since both run under one host name but Wine's process ids are not Linux's, neither build
# judges the other's holder from its own process table: a live one shows its liveness lock on the
# stake, is listed ALIVE and its lock stays. Processes of both builds racing for one lock never hold it at once. Runs only where the Windows build tree (build/windows beside this build, or
# TEV_WINDOWS_BUILD_DIR, built from the same sources) and Wine are there; a prefix of its own is
# made and ended.
# Usage: windows_stake_interop_test.sh BUILD_DIR
set -euo pipefail
build=$1
windows=${TEV_WINDOWS_BUILD_DIR:-$build/../windows}
tool=$build/bin/tevAdminTool
holder=$build/bin/editlock_helper
wintool=$windows/bin/tevAdminTool.exe
winhelper=$windows/bin/win32_helper.exe
for needed in "$tool" "$holder" "$wintool" "$winhelper"; do
  [ -e "$needed" ] || { echo "SKIP: $needed is not built"; exit 77; }
done
command -v wine >/dev/null && command -v wineserver >/dev/null && command -v winepath >/dev/null ||
  { echo "SKIP: wine is not installed"; exit 77; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Neither build starts a daemon: every owner here is on this host. No other host is asked.
export TEV_NO_DAEMON=1 TEV_DONT_QUERY_REMOTE_HOSTS=
unset DISPLAY WAYLAND_DISPLAY
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
# Booted by a plain first program: a wineboot of our own would boot the prefix twice (see
# tests/windows/wine_prefix.sh).
wine cmd.exe /c exit 0 </dev/null >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Output of a Windows program through files: Wine would keep a pipe open after it ends.
winrun() {
  wine "$@" </dev/null >"$work/wine.out" 2>"$work/wine.err"
  local rc=$?
  cat "$work/wine.out"
  return $rc
}

# A holder that keeps its lock until a line arrives on its fifo; its first answer is waited for.
start_holder() {  # NAME COMMAND...
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  eval "${name}_fd=$fd"
}
wait_for() {  # FILE PATTERN
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no '$2' in $1: $(cat "$1" 2>/dev/null)"
  return 1
}

# Both tools' view of one lock, the path each was given left out, into $view.
compare_views() {  # PATH
  local linux windows
  linux=$("$tool" chain --json "$1" | sed '/"path":/d')
  windows=$(winrun "$wintool" chain --json "$(winepath -w "$1")" | tr -d '\r' | sed '/"path":/d')
  [ "$linux" = "$windows" ] || fail "the builds read $1 differently:
$linux
---
$windows"
  [ "$(grep -c '"' <<<"$linux")" -gt 10 ] || fail "no owner read from $1: $linux"
  view=$linux
}

# The lock stays with its holder: the other build's releases of dead owners leave it, and its
# listing calls the owner ALIVE, from the holder's liveness lock.
expect_kept() {  # PATH BUILD
  local rc=0
  if [ "$2" = linux ]; then
    "$tool" release-one "$1" >"$work/release.out" 2>&1 || rc=$?
    "$tool" list "$(dirname "$1")" >"$work/list.out" 2>/dev/null || true
  else
    winrun "$wintool" release-one "$(winepath -w "$1")" >"$work/release.out" 2>&1 || rc=$?
    winrun "$wintool" list "$(winepath -w "$(dirname "$1")")" >"$work/list.out" 2>&1 || true
  fi
  [ "$rc" = 1 ] || fail "the $2 build's release-one of $1 gave $rc: $(cat "$work/release.out")"
  [ -e "$1.orvlck" ] || fail "the $2 build released the other build's live holder's lock on $1"
  grep -q ' ALIVE' "$work/list.out" || fail "the $2 build's listing: $(cat "$work/list.out")"
}

# Written by the Windows build, read on Linux.
mkdir "$work/fromwin" "$work/fromlinux"
winpath=$work/fromwin/plan.dat
printf 'x\r\n' >"$winpath"
start_holder win wine "$winhelper" editlock "$(winepath -w "$winpath")"
if wait_for "$work/win.out" '^rc='; then
  grep -q '^rc=0' "$work/win.out" || fail "the Windows helper did not lock: $(cat "$work/win.out")"
  compare_views "$winpath"
  grep -q '"osType": "win32"' <<<"$view" || fail "no win32 OSType: $view"
  grep -q "\"pid\": $(tr -d '\r' <"$work/win.out" | sed -n 's/^pid=//p')," <<<"$view" || fail "pid: $view"
  expect_kept "$winpath" linux
  echo "a stake of the Windows build: read alike by both, its live holder left by Linux"
fi

# Written by the Linux build, read under Wine.
linuxpath=$work/fromlinux/plan.dat
printf 'x\n' >"$linuxpath"
start_holder lin "$holder"
echo "get $linuxpath interop" >&"$lin_fd"
if wait_for "$work/lin.out" '^rc '; then
  grep -q '^rc 0' "$work/lin.out" || fail "the Linux helper did not lock: $(cat "$work/lin.out")"
  compare_views "$linuxpath"
  grep -q '"osType": "linux"' <<<"$view" || fail "no linux OSType: $view"
  grep -q '"reason": "interop"' <<<"$view" || fail "reason: $view"
  expect_kept "$linuxpath" windows
  echo "a stake of the Linux build: read alike by both, its live holder left by Windows"
fi

# Both holders end normally and release their own locks.
echo done >&"$win_fd"
echo "exit 0" >&"$lin_fd"
exec {win_fd}>&- {lin_fd}>&-
for pid in "${pids[@]}"; do wait "$pid" || true; done
pids=()
[ ! -e "$winpath.orvlck" ] || fail "the Windows holder's lock outlived it"
[ ! -e "$linuxpath.orvlck" ] || fail "the Linux holder's lock outlived it"

# Processes of both builds race for one lock with holds of 3 to 6 ms, for a fixed time: each
# hold makes a directory that a second holder at the same time would find made already. Each
# build refuses the other's live holders (as unknown), and its own releases must free the name
# at once whoever reads the stake at that moment.
mkdir "$work/race"
racepath=$work/race/plan.dat
printf 'x\n' >"$racepath"
racers=()
for i in 1 2 3 4; do
  wine "$winhelper" race "$(winepath -w "$racepath")" "$(winepath -w "$work/race/holding")" 5000 \
    </dev/null >"$work/race.win$i" 2>&1 &
  racers+=($!)
done
for i in 1 2 3; do
  echo "race $racepath $work/race/holding 5000" | "$holder" >"$work/race.lin$i" 2>&1 &
  racers+=($!)
done
pids+=("${racers[@]}")
for pid in "${racers[@]}"; do wait "$pid" || true; done
pids=()
holds=0 winholds=0
for i in 1 2 3 4; do
  out=$(tr -d '\r' <"$work/race.win$i")
  n=$(sed -n 's/^holds=//p' <<<"$out")
  [ -n "$n" ] || { fail "a Windows racer said: $out"; continue; }
  holds=$((holds + n)) winholds=$((winholds + n))
  [ "$(sed -n 's/^overlaps=//p' <<<"$out")" = 0 ] || fail "a Windows racer overlapped: $out"
  [ "$(sed -n "s/^unexpected=//p" <<<"$out")" = 0 ] || fail "a Windows racer: $(echo $out)"
done
for i in 1 2 3; do
  read -r word n overlaps unexpected rest < <(grep '^raced' "$work/race.lin$i") || true
  [ "${word:-}" = raced ] || { fail "a Linux racer said: $(cat "$work/race.lin$i")"; continue; }
  holds=$((holds + n))
  [ "$overlaps" = 0 ] || fail "a Linux racer overlapped: $(cat "$work/race.lin$i")"
  [ "$unexpected" = 0 ] || fail "a Linux racer: $(cat "$work/race.lin$i")"
done
[ "$holds" -gt 0 ] || fail "no racer ever held the lock"
[ ! -e "$racepath.orvlck" ] || fail "the race left a lock behind"
echo "4 Windows and 3 Linux racers: $holds holds, $winholds of them by Windows racers"
exit "$failed"
