#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tev embedded in another project: a parent that takes it with add_subdirectory, and one that
# takes it with FetchContent from the local sources, get the library target and nothing else of
# tev's: no programs, suites, manual pages, install rules or packages, and no files in their own
# output directories. The add_subdirectory parent is built and its program runs; the options
# still turn the rest on.
# Usage: subproject_test.sh BUILD_DIR (unused: the parents build from the sources)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/scripts/consumer_support.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
jobs=$(nproc)
((jobs <= 4)) || jobs=4

# write_parent DIR HOW: the consumer program of consumer_support.sh, built by a parent project
# that brings tev in the way HOW says.
write_parent() {
  write_consumer "$1"
  case $2 in
    add_subdirectory) take="add_subdirectory(\"$source_dir\" tev)" ;;
    FetchContent) take="include(FetchContent)
FetchContent_Declare(tev SOURCE_DIR \"$source_dir\")
FetchContent_MakeAvailable(tev)" ;;
  esac
  cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(parent C CXX)
enable_testing()
$take
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE tev::tev)
install(TARGETS consumer RUNTIME DESTINATION bin)
CMAKE
}

# check_tree HOW BUILD: nothing of tev's but the library in the parent's build tree.
check_tree() {
  local how=$1 build=$2
  local tests
  tests=$(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p')
  [ "$tests" = 0 ] || fail "$how: the parent's ctest lists $tests tests"
  local found
  found=$(find "$build" -type f \( -name tevbd -o -name tevAdminTool -o -name tevcompatd \
            -o -name '*_test' -o -name '*_helper' -o -name 'tev_demo_*' -o -name '*.[1-8].gz' \
            -o -name CPackConfig.cmake -o -name tev.pc -o -name tevConfig.cmake \) -print)
  [ -z "$found" ] || fail "$how: tev's files in the parent's tree: $found"
  for entry in lib bin man debian packages; do
    [ ! -e "$build/$entry" ] || fail "$how: tev wrote $entry/ into the parent's own directory"
  done
}

echo "--- add_subdirectory: configure, build, run, install"
write_parent "$work/sub" add_subdirectory
cmake -S "$work/sub" -B "$work/sub/build" -DCMAKE_BUILD_TYPE=Release >"$work/sub.log" 2>&1 ||
  { cat "$work/sub.log"; exit 1; }
cmake --build "$work/sub/build" -j "$jobs" >>"$work/sub.log" 2>&1 || { cat "$work/sub.log"; exit 1; }
out=$(TEV_NO_DAEMON=1 "$work/sub/build/consumer") || fail "add_subdirectory: the program failed"
[[ $out == "locked and released (tev "* ]] || fail "add_subdirectory: the program printed '$out'"
check_tree add_subdirectory "$work/sub/build"
cmake --install "$work/sub/build" --prefix "$work/sub/installed" >>"$work/sub.log" 2>&1 ||
  { cat "$work/sub.log"; exit 1; }
left=$(cd "$work/sub/installed" && find . -type f ! -path ./bin/consumer)
[ -z "$left" ] || fail "add_subdirectory: the parent's install brought tev's files: $left"

echo "--- FetchContent: configure"
write_parent "$work/fetch" FetchContent
cmake -S "$work/fetch" -B "$work/fetch/build" >"$work/fetch.log" 2>&1 ||
  { cat "$work/fetch.log"; exit 1; }
check_tree FetchContent "$work/fetch/build"

echo "--- add_subdirectory with the install rules asked for"
cmake -S "$work/sub" -B "$work/sub/build" -DTEV_INSTALL=ON >>"$work/sub.log" 2>&1 ||
  { cat "$work/sub.log"; exit 1; }
cmake --build "$work/sub/build" -j "$jobs" >>"$work/sub.log" 2>&1 || { cat "$work/sub.log"; exit 1; }
cmake --install "$work/sub/build" --prefix "$work/sub/asked" >>"$work/sub.log" 2>&1 ||
  { cat "$work/sub.log"; exit 1; }
[ -f "$work/sub/asked/include/tev/tev.h" ] || fail "TEV_INSTALL=ON installed no tev.h"

((failed == 0)) && echo "PASS: embedded tev gives the library target alone"
exit "$failed"
