#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tev built with BUILD_SHARED_LIBS=OFF: the library alone, from this source tree, is built and
# installed into a fresh prefix as libtev.a with its CMake package and pkg-config file, and a C
# consumer is built against it with find_package(tev) and with `pkg-config --static`. Both must
# run and carry the library inside them.
# Usage: static_library_test.sh BUILD_DIR (the build directory is not used: the test builds its own)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$*"; }; }

# No build type: unoptimised, so that this second build of the library stays quick.
quiet cmake -S "$source_dir" -B "$work/build" -DBUILD_SHARED_LIBS=OFF -DTEV_BUILD_TESTS=OFF \
  -DTEV_BUILD_BENCH=OFF -DTEV_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=
quiet cmake --build "$work/build" -j 2
quiet cmake --install "$work/build" --prefix "$prefix"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$work/build/CMakeCache.txt")

for f in include/tev/tev.h $libdir/libtev.a $libdir/cmake/tev/tevConfig.cmake \
         $libdir/cmake/tev/tevTargets.cmake $libdir/pkgconfig/tev.pc; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done
[ -z "$(find "$prefix" -name 'libtev.so*')" ] || fail "a shared library was installed as well"
pc_file=$prefix/$libdir/pkgconfig/tev.pc
grep -q '^Libs.private:.*-lstdc++' "$pc_file" ||
  fail "tev.pc names no C++ run time in Libs.private: $(grep Libs.private "$pc_file")"

source "$(dirname "$0")/consumer_support.sh"
write_consumer "$work/consumer"
version=$(sed -n 's/^Version: //p' "$pc_file")

check_consumer() {  # PROGRAM HOW
  local out
  out=$("$1") || fail "$2: the consumer failed with status $?"
  [ "$out" = "locked and released (tev $version)" ] || fail "$2: the consumer printed '$out'"
  if readelf -d "$1" | grep -q 'NEEDED.*libtev'; then fail "$2: the consumer needs a libtev.so"; fi
}

echo "--- find_package(tev)"
quiet cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/consumer/build"
check_consumer "$work/consumer/build/consumer" "find_package"

echo "--- pkg-config --static"
read -r -a pc <<<"$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --static --cflags --libs tev)"
quiet cc -std=c99 "$work/consumer/main.c" "${pc[@]}" -o "$work/consumer_pc"
check_consumer "$work/consumer_pc" "pkg-config"
echo "static library: ok"
