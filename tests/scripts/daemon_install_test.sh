#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree as an administrator gets it from `cmake --install`: the systemd unit passes
# `systemd-analyze verify`, and the installed library launches the installed daemon.
set -euo pipefail
build=$(readlink -f "$1")
prefix=$(mktemp -d /tmp/tev-install-XXXXXX)
port=""
cleanup() {
  if [ -n "$port" ]; then
    for exe in /proc/[0-9]*/exe; do
      pid=${exe#/proc/}; pid=${pid%/exe}
      [ "$(readlink "$exe" 2>/dev/null)" = "$prefix/bin/tevbd" ] && kill -TERM "$pid" 2>/dev/null
    done
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/tevbd.service"
socket="$prefix/lib/systemd/system/tevbd.socket"
[ -f "$unit" ] || fail "no unit installed at $unit"
[ -f "$socket" ] || fail "no socket unit installed at $socket"
grep -qx "ListenStream=16723" "$socket" || fail "the socket unit holds no daemon port"
compat_unit="$prefix/lib/systemd/system/tevcompatd.service"
compat_socket="$prefix/lib/systemd/system/tevcompatd.socket"
[ -f "$compat_unit" ] && [ -f "$compat_socket" ] || fail "no tevcompatd units installed"
grep -qx "ListenStream=127.0.0.1:16724" "$compat_socket" ||
  fail "the tevcompatd socket unit holds no daemon port"
grep -qx "ExecStart=$prefix/bin/tevcompatd -foreground -log-dir /var/log/tevcompatd" \
  "$compat_unit" || fail "the unit does not start the installed tevcompatd"
grep -qx "ExecStart=$prefix/bin/tevbd -foreground -log-dir /var/log/tevbd" "$unit" ||
  fail "the unit does not start the installed daemon: $(grep ExecStart "$unit")"
grep -qx "ExecStartPre=-+$prefix/bin/tevbd -boot-record" "$unit" ||
  fail "the unit does not make the boot record as root: $(grep ExecStartPre "$unit")"
if command -v systemd-analyze >/dev/null; then
  # verify only warns about unknown keys and bad values: anything it says is a fault of the unit.
  said=$(systemd-analyze verify "$unit" "$socket" "$compat_unit" "$compat_socket" 2>&1) ||
    fail "systemd-analyze verify rejects the units: $said"
  [ -z "$said" ] || fail "systemd-analyze verify complains about the units: $said"
  echo "systemd-analyze verify: ok"
else
  echo "SKIPPED: systemd-analyze is missing (install the systemd package)"
  exit 77
fi

# Each daemon's logrotate snippet parses, names the service's log directory and sends the
# service the hang-up that reopens its log.
for daemon in tevbd tevcompatd; do
  rotate="$prefix/etc/logrotate.d/$daemon"
  [ -f "$rotate" ] || fail "no logrotate snippet installed at $rotate"
  grep -q "^/var/log/$daemon/\*.log {" "$rotate" || fail "the logrotate snippet names no log of $daemon"
  grep -q "signal=HUP .* $daemon.service" "$rotate" || fail "$rotate does not signal $daemon.service"
  if command -v logrotate >/dev/null; then
    said=$(logrotate --debug --state /dev/null "$rotate" 2>&1) || fail "logrotate rejects $rotate: $said"
    echo "$said" | grep -qi "error" && fail "logrotate complains about $rotate: $said"
    echo "logrotate --debug $daemon: ok"
  fi
done
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$compat_unit" || fail "tevcompatd.service cannot reload"

# The installed library, loaded from <prefix>/lib, finds <prefix>/bin/tevbd through the relative
# path the build configured, not the build tree's daemon and not one along PATH.
# The port stays reserved until the script ends, so that no other test process is given it.
coproc port_reservation { exec "$build/bin/free_port_helper" --hold; }
read -r port <&"${port_reservation[0]}"
library=$(find "$prefix" -name libtev.so | head -1)
[ -n "$library" ] || fail "no libtev.so installed"
out=$(TEV_PORTNUM=$port PATH=/nonexistent "$build/bin/startup_helper" "$library" init)
echo "$out" | grep -qx "rc 0" || fail "initialisation failed: $out"
daemon=""
for _ in $(seq 200); do
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    [ "$(readlink "$exe" 2>/dev/null)" = "$prefix/bin/tevbd" ] && daemon=$pid
  done
  [ -n "$daemon" ] && break
  sleep 0.05
done
[ -n "$daemon" ] || fail "the installed daemon was not launched"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "nothing listens on port $port"
greeting=$(timeout 10 head -c 20 <&3 | tail -c 16)
exec 3<&-
[ "$greeting" = "TevBoolVersion 1" ] || fail "the daemon on $port greets with '$greeting'"
echo "installed library launched $prefix/bin/tevbd (pid $daemon) on port $port"
kill -TERM "$daemon"
for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; [ "$(awk '{print $3}' /proc/$daemon/stat 2>/dev/null)" = Z ] && break; sleep 0.05; done
echo "ok"
