#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one Windows program under Wine, headless, in the build tree's own 32-bit prefix.
# Usage: wine_run.sh PREFIX PROGRAM [ARGUMENT...]
#
# The program's output goes to files that are printed once it has ended: a Wine process and its
# server otherwise keep the caller's pipe open for seconds after the program exits, and ctest
# waits for that pipe.
set -u
export WINEPREFIX=$1
shift
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The library would otherwise register and start the daemon (tevbd.exe beside it in the build
# tree) as an auto-start service of the prefix, on the default port. The suites start the
# daemons they need themselves, on ports of their own.
export TEV_NO_DAEMON=1
unset DISPLAY WAYLAND_DISPLAY
out=$(mktemp "${TMPDIR:-/tmp}/tev-wine-out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/tev-wine-err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
wine "$@" </dev/null >"$out" 2>"$err"
rc=$?
cat "$out"
cat "$err" >&2
exit "$rc"
