#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed package: `cmake --install` into a fresh prefix, then a small consumer built two
# ways, with find_package(tev) and tev::tev, and with pkg-config, each of which must run.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# The consumers lock files as an application does: without this, one run by hand (outside the
# harness, which gives scripts a placeholder port) would leave the installed tevbd listening on the
# default port after the prefix is gone.
export TEV_NO_DAEMON=1

# The sanitizer build's library needs its runtime in every program that loads it.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
c_flags=$(cache_value CMAKE_C_FLAGS)
read -r -a sanitize <<<"$c_flags"

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
for f in include/tev/tev.h; do
  [ -f "$prefix/$f" ] || { echo "FAIL: $f was not installed"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libtev.so' | head -n 1)")
[ -n "$libdir" ] && [ "$libdir" != . ] || { echo "FAIL: libtev.so was not installed"; exit 1; }

# The installed programs run on the installed library, found through their path to it.
for program in tevAdminTool tevbd; do
  [ -x "$prefix/bin/$program" ] || continue
  found=$(ldd "$prefix/bin/$program" | awk '$1 == "libtev.so.1" {print $3}')
  [ "$found" -ef "$libdir/libtev.so.1" ] ||
    { echo "FAIL: the installed $program loads '$found', not the installed library"; exit 1; }
  "$prefix/bin/$program" --version >/dev/null ||
    { echo "FAIL: the installed $program does not run"; exit 1; }
done

source "$(dirname "$0")/consumer_support.sh"
write_consumer "$work/consumer"
expected="locked and released (tev $(cache_value CMAKE_PROJECT_VERSION))"

echo "--- find_package(tev)"
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$c_flags" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
out=$("$work/consumer/build/consumer")
[ "$out" = "$expected" ] || { echo "FAIL: consumer printed '$out'"; exit 1; }

echo "--- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a pc <<<"$(pkg-config --cflags --libs tev)"
case " ${pc[*]} " in
  *" -I$prefix/"*) ;;
  *) echo "FAIL: pkg-config does not point into the prefix: ${pc[*]}"; exit 1 ;;
esac
cc -std=c99 "${sanitize[@]}" "$work/consumer/main.c" "${pc[@]}" -Wl,-rpath,"$libdir" \
  -o "$work/consumer_pc"
out=$("$work/consumer_pc")
[ "$out" = "$expected" ] || { echo "FAIL: consumer printed '$out'"; exit 1; }
echo "install: ok"
