#!/usr/bin/env bash
# Builds tev (packages installed when missing) and runs the demo: two processes contend for a lock.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in build-essential cmake libgtest-dev libbenchmark-dev libasio-dev libcli11-dev nlohmann-json3-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$p"; }
done
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/default/bin/tev_demo_whole_file "$work/plan.dat"
