#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts or stops the Wine server of the build tree's own 32-bit prefix, so that suites run
# against one server that is already up, and nothing of Wine outlives them.
# Usage: wine_prefix.sh start|stop PREFIX
#
# A server that still runs makes `wineserver -p` do nothing, so it is ended first. `wineserver -k`
# with WINEPREFIX set ends only the server of this prefix, never another build's.
#
# The prefix is booted (made, or brought up to date) by the first program that runs on the new
# server: Wine runs `wineboot --init` for it and waits until the prefix's service manager has
# started its auto-start services. That program is a plain one on purpose: a `wineboot -i` of our
# own would be that first program too and then boot the prefix a second time, starting a second
# services.exe beside the first. The two then each take part of the service manager's calls (one
# creates a service, the other does not know it; a service's start goes out from one while the
# service reports to the other, which fails the start with error 1053 after ten seconds).
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
case $action in
  start)
    if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
      echo "SKIP: wine is not installed (apt-get install wine wine32:i386)"
      exit 77
    fi
    mkdir -p "$WINEPREFIX"
    wineserver -k 2>/dev/null || true
    # The server and what wineboot starts live on: none of them may keep the caller's output
    # open, or the caller (ctest) waits for them.
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd.exe /c exit 0 </dev/null >"$WINEPREFIX/wineboot.log" 2>&1 ||
      { cat "$WINEPREFIX/wineboot.log"; exit 1; }
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
