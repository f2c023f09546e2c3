#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages only when missing), builds tev, and runs the whole
# suite twice: the optimised build, then under AddressSanitizer + UndefinedBehaviorSanitizer;
# then runs every fuzzer for a short while from its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_packages.sh \
  build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
  libasio-dev libcli11-dev nlohmann-json3-dev iproute2 nftables util-linux procps \
  hostname systemd clang python3 man-db bash-completion dpkg-dev lintian file

# Other builds may share the machine: eight jobs at most.
jobs=$(nproc)
((jobs <= 8)) || jobs=8
for preset in default asan; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done
echo "=== fuzz: every target for 20 s from its seeds"
bash scripts/fuzz.sh 20
