#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the daemon start-up suite (PROGRAM, a Windows gtest program) in a Wine prefix of its own,
# made for this run and deleted after it: the library registers tevbd.exe there as an auto-start
# service, which would start again at every later boot of a prefix that kept it.
# Usage: wine_startup_test.sh PROGRAM [GTEST ARGUMENT...]
#
# Every process of the prefix, the service manager's services included, gets TEV_PORTNUM, a port
# of this run, so that no daemon of the suite ever takes the default port: the manager passes
# its services the system environment, which it reads once, when it first starts one. The prefix
# is therefore booted, given the port in its system environment, ended and booted again.
set -u
program=$1
shift
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "SKIP: wine is not installed (apt-get install wine wine32:i386)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tev-startup.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY TEV_NO_DAEMON
cleanup() {
  # Ends every process of the prefix (daemons included) with its server.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port that nothing listens on, below the range the system hands out to connecting
# sockets: the daemon binds it only seconds later, without SO_REUSEADDR, and a socket of any
# other test still in TIME_WAIT on it would make that bind fail.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=32768
((ephemeral_low > 21000)) || ephemeral_low=61000
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % (ephemeral_low - 20000)))
  if ! ss -Htan "( sport = :$candidate )" 2>/dev/null | grep -q . &&
    ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "no free loopback port found"; exit 1; }
export TEV_PORTNUM=$port

# The first program on a new server boots the prefix (see wine_prefix.sh). Neither the server
# nor what the boot starts may keep this script's output open.
boot() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd.exe /c exit 0 </dev/null >>"$work/boot.log" 2>&1 || { cat "$work/boot.log"; exit 1; }
}
mkdir -p "$WINEPREFIX"
boot
key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
wine reg add "$key" /v TEV_PORTNUM /t REG_SZ /d "$port" /f </dev/null >>"$work/boot.log" 2>&1 ||
  { cat "$work/boot.log"; exit 1; }
wineserver -k
wineserver -w
boot
wine reg query "$key" /v TEV_PORTNUM </dev/null 2>/dev/null | tr -d '\r' | grep -q "REG_SZ *$port$" ||
  { echo "the prefix's system environment does not hold TEV_PORTNUM=$port"; exit 1; }

out=$work/out
err=$work/err
wine "$program" "$@" </dev/null >"$out" 2>"$err"
rc=$?
cat "$out"
cat "$err" >&2
exit "$rc"
