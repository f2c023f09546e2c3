#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tevbd.exe ends on Ctrl+C (SIGINT, which Wine raises as Ctrl+C in the program) also when the
# connection it makes to its own port, to wake its accepting threads, cannot be made: every SYN
# to the port is dropped. A stop that waited for that connection would wait for minutes, then for
# ever. Both cases: the port open as usual, and the port's SYNs dropped.
# Usage: wine_stop_test.sh BINDIR
#
# Wine makes every socket in its server's process, so the daemon's port is in the network
# namespace of the server, not of the program: the test runs in a namespace of its own, with a
# prefix and a server of its own started there, and drops the SYNs there alone.
set -u
bin=$1
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "SKIP: wine is not installed (apt-get install wine wine32:i386)"
  exit 77
fi
if ! command -v nft >/dev/null; then
  echo "SKIP: nft is missing (apt-get install nftables)"
  exit 77
fi
if [ -z "${TEV_STOP_TEST_INSIDE:-}" ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace here (needs root and unshare)"
    exit 77
  fi
  exec unshare --net env TEV_STOP_TEST_INSIDE=1 bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tev-wine-stop.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TEV_NO_DAEMON=1
unset DISPLAY WAYLAND_DISPLAY
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null
  # Ends the processes of this prefix alone, with its server.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up || exit 1
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine cmd.exe /c exit 0 </dev/null >"$work/boot.log" 2>&1 || { cat "$work/boot.log"; exit 1; }

failures=0
fail() {
  echo "FAIL ($1): $2"
  failures=$((failures + 1))
}

# Starts tevbd.exe on port, stops it with SIGINT after dropping (or not) the SYNs to the port, and
# checks that it ended cleanly within a minute (a hang check: the stop takes about a second).
stop_case() {
  local name=$1 port=$2 drop=$3
  local log=$work/$name.log out=$work/$name.out
  wine "$bin/tevbd.exe" -portnum "$port" -log-file "Z:$log" </dev/null >"$out" 2>&1 &
  daemon=$!
  local i
  for i in $(seq 600); do
    grep -q "listening on port $port" "$out" 2>/dev/null && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "listening on port $port" "$out"; then
    fail "$name" "the daemon did not start: $(cat "$out")"
    return
  fi
  if ((drop)); then
    nft add table inet tevstop &&
      nft add chain inet tevstop input '{ type filter hook input priority 0; }' &&
      nft add rule inet tevstop input tcp dport "$port" tcp flags syn drop ||
      { fail "$name" "cannot drop the port's SYNs"; return; }
  fi
  kill -INT "$daemon"
  for i in $(seq 600); do
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$daemon" 2>/dev/null; then
    fail "$name" "still running a minute after Ctrl+C; its log: $(cat "$log")"
    kill -KILL "$daemon"
  fi
  wait "$daemon"
  local status=$?
  daemon=""
  ((drop)) && nft delete table inet tevstop
  ((status == 0)) || fail "$name" "exit status $status"
  grep -q "stopping on signal 2" "$log" && grep -q "stopped" "$log" ||
    fail "$name" "no clean stop in the log: $(cat "$log")"
  echo "$name: done"
}

stop_case "port-open" 17301 0
stop_case "syns-dropped" 17302 1
((failures == 0)) || exit 1
echo "PASS"
