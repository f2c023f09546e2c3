#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds tev (packages installed when missing) and runs the demos: three processes pass an Edit
# Lock between them (taken, refused, taken over from a crashed holder, stolen, released at exit),
# then two processes contend for a whole-file lock.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_packages.sh \
  build-essential cmake pkg-config libgtest-dev libbenchmark-dev libasio-dev libcli11-dev \
  nlohmann-json3-dev

jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" \
  --target tev_demo_edit_lock tev_demo_whole_file tevbd tevAdminTool >/dev/null

# The library starts this host's Boolean Daemon when it initialises. The demo gives it a port of
# its own and stops it at the end, so that it never leaves a daemon behind or stops one it did not
# start.
export TEV_PORTNUM=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
finish() {
  ./build/default/bin/tevAdminTool daemon stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
echo "=== Edit Locks"
./build/default/bin/tev_demo_edit_lock "$work/plan.dat"
echo
echo "=== Whole-file locks"
./build/default/bin/tev_demo_whole_file "$work/plan.dat"
