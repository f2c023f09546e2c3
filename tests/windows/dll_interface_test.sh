#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tev.dll as built: a 32-bit DLL for Intel 80386 that exports exactly the calls and data tev.h
# declares (the list the Linux library exports), each call declared __cdecl, and that, like
# every program of the build, imports nothing but system DLLs (the C++ run time and winpthreads
# are linked in) and none of msvcrt's 32-bit time calls.
# Usage: dll_interface_test.sh BUILD_DIR TEV_H
set -euo pipefail
build=$1
header=$2
dll=$build/bin/tev.dll
objdump=i686-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "SKIP: no $objdump"; exit 77; }
command -v file >/dev/null || { echo "SKIP: no file(1)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

kind=$(file -b "$dll")
echo "tev.dll: $kind"
[[ $kind == "PE32 executable (DLL)"*"Intel 80386"* ]] || fail "tev.dll is not a PE32 DLL for Intel 80386"

# The export table's names, from the "[Ordinal/Name Pointer] Table" of objdump -p.
"$objdump" -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' |
  sort -u >"$work/exported"
# Every name declared with TEV_EXPORT: the identifier before the first '(' or '['.
grep -E '^TEV_EXPORT ' "$header" | sed -E 's/[[(].*//' | awk '{print $NF}' | tr -d '*' |
  sort -u >"$work/declared"
echo "exports: $(wc -l <"$work/exported"), declared in tev.h: $(wc -l <"$work/declared")"
if ! diff "$work/declared" "$work/exported" >"$work/diff"; then
  fail "exports differ from tev.h (< declared only, > exported only):"
  cat "$work/diff"
fi

# Every call is declared with its calling convention, so that a caller whose compiler defaults to
# __stdcall calls it right (stdcall_caller_test calls some of them so).
while read -r line; do
  fail "declared without TEV_CALL: $line"
done < <(grep -E '^TEV_EXPORT ' "$header" | grep -v 'TEV_EXPORT extern' | grep -v 'TEV_CALL')

# Nothing shipped reads or converts the time through msvcrt's 32-bit calls, which end in 2038.
for image in "$dll" "$build"/bin/tevbd.exe "$build"/bin/tevAdminTool.exe; do
  [ -f "$image" ] || continue
  while read -r call; do
    fail "$(basename "$image") imports the 32-bit time call $call"
  done < <("$objdump" -p "$image" |
    awk '/DLL Name: msvcrt.dll/ {m = 1; next} /DLL Name:/ {m = 0} m && NF >= 2 {print $NF}' |
    grep -xE '(_?(time|localtime|gmtime|mktime|ctime|difftime)(32)?)|asctime|_ftime(32)?')
done

# Imports of the DLL and of every program built. The daemon's event loop (Asio over I/O
# completion ports) takes AcceptEx and ConnectEx from the Windows Sockets extensions.
for image in "$dll" "$build"/bin/*.exe; do
  [ -f "$image" ] || continue
  allowed='^(KERNEL32|msvcrt|WS2_32|ADVAPI32)\.dll$'
  [ "$(basename "$image")" = tevbd.exe ] && allowed='^(KERNEL32|msvcrt|WS2_32|ADVAPI32|MSWSOCK)\.dll$'
  # The one program that calls the DLL as an application does.
  [ "$(basename "$image")" = stdcall_caller_test.exe ] && allowed='^(KERNEL32|msvcrt|tev)\.dll$'
  while read -r name; do
    [[ $name =~ $allowed ]] || fail "$(basename "$image") imports $name"
  done < <("$objdump" -p "$image" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
exit "$failed"
