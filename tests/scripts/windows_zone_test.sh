#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build under Wine across a change of the system's zone: a process started in one
# zone is judged, by processes started after the zone changed, by the creation time it recorded
# for itself. Wine takes each program's zone from its Unix TZ, so a program started with another
# TZ sees the system's zone changed. Runs only where the Windows build tree (build/windows beside
# this build, or TEV_WINDOWS_BUILD_DIR) and Wine are there; a prefix of its own is made and ended.
# Usage: windows_zone_test.sh BUILD_DIR
set -euo pipefail
build=$1
windows=${TEV_WINDOWS_BUILD_DIR:-$build/../windows}
helper=$windows/bin/win32_helper.exe
[ -e "$helper" ] || { echo "SKIP: $helper is not built"; exit 77; }
prefix_script=$(dirname "$(readlink -f "$0")")/../windows/wine_prefix.sh

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TEV_NO_DAEMON=1
unset DISPLAY WAYLAND_DISPLAY
holder=
cleanup() {
  [ -n "$holder" ] && { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  bash "$prefix_script" stop "$WINEPREFIX"
  rm -rf "$work"
}
trap cleanup EXIT
bash "$prefix_script" start "$WINEPREFIX" || exit $?
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The holder: started nine hours east of UTC, it says its id and recorded time and then waits.
mkfifo "$work/holder.in"
TZ=Asia/Tokyo wine "$helper" creation <"$work/holder.in" >"$work/holder.out" 2>&1 &
holder=$!
exec {holder_in}>"$work/holder.in"
for _ in $(seq 600); do grep -q '^utc=' "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
pid=$(tr -d '\r' <"$work/holder.out" | sed -n 's/^pid=//p')
utc=$(tr -d '\r' <"$work/holder.out" | sed -n 's/^utc=//p')
[ -n "$pid" ] && [ -n "$utc" ] || { echo "FAIL: the holder said: $(cat "$work/holder.out")"; exit 1; }

# Checkers started after the change, in other zones: the holder lives for each of them.
for tz in UTC America/New_York Asia/Tokyo; do
  status=$(TZ=$tz wine "$helper" status "$pid" "$utc" </dev/null 2>&1 | tr -d '\r' |
    sed -n 's/^status=//p')
  [ "$status" = 0 ] || fail "a checker in $tz judged the live holder $status (0 is alive)"
done
[ "$failed" = 0 ] && echo "a holder started in one zone lives for checkers started in three others"

echo done >&"$holder_in"
wait "$holder" || true
holder=
status=$(TZ=UTC wine "$helper" status "$pid" "$utc" </dev/null 2>&1 | tr -d '\r' |
  sed -n 's/^status=//p')
[ "$status" = 2 ] || fail "the ended holder was judged $status (2 is dead)"
exit $failed
