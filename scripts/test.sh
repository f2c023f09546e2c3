#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a fresh Debian 12 machine (packages only when missing), builds tev, and runs the whole
# suite twice: the optimised build, then under AddressSanitizer + UndefinedBehaviorSanitizer,
# followed by a short soak of the Edit Lock torture, tevbd under load and releases together; then
# the 32-bit Windows build (tev.dll, cross-built with mingw-w64) runs its suites under Wine;
# then runs every fuzzer for a short while from its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_packages.sh \
  build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
  libasio-dev libcli11-dev nlohmann-json3-dev iproute2 nftables util-linux procps \
  hostname systemd logrotate clang python3 glusterfs-server glusterfs-client fuse3 exfat-fuse \
  exfatprogs man-db bash-completion dpkg-dev lintian file python3-pytest python3-venv \
  python3-pip python3-setuptools python3-wheel
# hardening-check, for the packages' programs; devscripts' recommendations are not needed.
bash scripts/install_packages.sh --no-install-recommends devscripts

# The Windows build's cross compiler and a 32-bit Wine, whose packages are of the i386
# architecture. Installing them may upgrade some system packages to match their i386 twins.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
fi
bash scripts/install_packages.sh --no-install-recommends \
  g++-mingw-w64-i686-posix wine wine32:i386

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

# The shipped code (library, programs, examples, benchmarks) builds without a warning of the strict
# set; the suites are held to the default warnings.
echo "=== strict: build with -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast as errors"
cmake --preset strict >/dev/null
cmake --build --preset strict -j "$jobs"

echo "=== soak: torture, daemon under load and releases together, 30 s under asan"
bash scripts/soak.sh 30

# The suites end the Wine server of the build's own prefix themselves; this ends it too when
# ctest itself is cut short.
wine_prefix=$PWD/build/windows/wine-prefix
trap 'bash tests/windows/wine_prefix.sh stop "$wine_prefix" >/dev/null 2>&1 || true' EXIT
echo "=== windows: configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "=== windows: test under Wine"
ctest --preset windows -j "$jobs" --timeout 600
# The Linux suite's cases that need the Windows build: they skipped in the first pass, when that
# build did not exist yet. One shares a tree between the builds on this host, the other between
# a Linux host and a Wine host made of namespaces.
echo "=== windows and linux: one tree, both builds"
ctest --preset default -R '^windows_(stake_interop|hosts)_test$' --timeout 600

echo "=== fuzz: every target for 20 s from its seeds"
bash scripts/fuzz.sh 20
