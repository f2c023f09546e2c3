#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a fresh Debian 12 machine (packages only when missing), builds tev, and runs the whole
# suite twice: the optimised build, then under AddressSanitizer + UndefinedBehaviorSanitizer,
# followed by a short soak of the Edit Lock torture, tevbd under load and releases together; then
# the 32-bit Windows build (tev.dll, cross-built with mingw-w64) runs its suites under Wine;
# then runs every fuzzer for a short while from its seeds.
#
# scripts/test.sh --under-load [RUNS]: the whole of that RUNS times in a row (default 3, at most
# 10) while the machine is loaded, to show that the suite passes there: stress-ng runs a CPU
# worker per processor and two I/O workers beside it, and 1000 sleeping programs named tevbd run
# in a network namespace of their own, each naming a port of the range the suites take theirs
# from. No suite may be failed by them or end one of them (each sleeper records who ended it;
# those ended by programs of other trees on the machine are reported). Prints each run's time;
# stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --under-load ]; then
  runs=${2:-3}
  [[ $runs =~ ^[1-9][0-9]*$ ]] && ((runs <= 10)) || { echo "usage: $0 --under-load [RUNS]" >&2; exit 2; }
  bash scripts/install_packages.sh build-essential stress-ng util-linux procps
  load_dir=$(mktemp -d "${TMPDIR:-/tmp}/tev-load.XXXXXX")
  load_pids=()
  # stress-ng ends its workers on SIGTERM; the sleepers end by their ids, then their shell.
  end_load() {
    local pid
    for pid in "${load_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $(cat "$load_dir/sleepers" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$load_dir"
  }
  trap end_load EXIT
  # Every load ends by itself even if this script is killed: an hour per run at most.
  limit=$((runs * 3600))
  stress-ng --cpu "$(nproc)" --io 2 --timeout "${limit}s" --quiet &
  load_pids+=($!)
  # The sleeper: a program named tevbd that waits, and when a signal ends it, writes who sent
  # it (process id and program), so that a run that ended one can be told from another
  # program on the machine that did.
  cc -x c -o "$load_dir/tevbd" - <<'C'
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static volatile sig_atomic_t ended;
static volatile pid_t sender;
static void onSignal(int number, siginfo_t* info, void* context) {
  (void)number; (void)context;
  sender = info->si_pid;
  ended = 1;
}
int main(int argc, char** argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  alarm(argc > 1 ? (unsigned)atoi(argv[1]) : 3600);
  while (!ended) pause();
  char link[64], program[4096] = "(gone)";
  snprintf(link, sizeof link, "/proc/%d/exe", (int)sender);
  ssize_t n = readlink(link, program, sizeof program - 1);
  if (n > 0) program[n] = '\0';
  printf("%d %s\n", (int)sender, program);
  return 0;
}
C
  unshare --net bash -c '
    for i in $(seq 0 999); do
      TEV_PORTNUM=$((17000 + i * 15)) "$1/tevbd" "$2" >>"$1/ended-by" &
      echo $!
    done >"$1/sleepers.new"
    mv "$1/sleepers.new" "$1/sleepers"
    wait' sh "$load_dir" "$limit" &
  load_pids+=($!)
  sleepers_alive() {
    local pid n=0
    for pid in $(cat "$load_dir/sleepers" 2>/dev/null); do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$load_dir/tevbd" ] && n=$((n + 1))
    done
    echo "$n"
  }
  # Each is counted once it runs as tevbd, not while it is still the shell that starts it.
  sleepers_due=$((SECONDS + 30))
  while ((SECONDS < sleepers_due)) && [ "$(sleepers_alive)" != 1000 ]; do sleep 0.5; done
  echo "=== under load: stress-ng --cpu $(nproc) --io 2, $(sleepers_alive) sleepers named tevbd" \
    "in another network namespace"
  here=$(pwd -P)
  for run in $(seq "$runs"); do
    started=$SECONDS
    status=0
    bash .ci/run || status=$?
    took=$((SECONDS - started))
    echo "=== under load: run $run of $runs: status $status, $((took / 60)) min $((took % 60)) s," \
      "load average $(cut -d' ' -f1-3 /proc/loadavg), $(sleepers_alive) of 1000 sleepers running"
    # Who ended sleepers: this run's programs (under this tree) must not have; other programs on
    # the machine (other checkouts' suites) are only reported.
    ours=$(grep -c " $here/" "$load_dir/ended-by" 2>/dev/null || true)
    others=$(grep -vc " $here/" "$load_dir/ended-by" 2>/dev/null || true)
    if ((${others:-0} > 0)); then
      echo "=== under load: ${others} sleepers were ended by programs outside this tree:"
      grep -v " $here/" "$load_dir/ended-by" | cut -d' ' -f2- | sort | uniq -c | head -n 5
    fi
    ((status == 0)) || exit "$status"
    if ((${ours:-0} > 0)); then
      echo "=== under load: this run ended ${ours} processes it did not start:"
      grep " $here/" "$load_dir/ended-by" | head -n 5
      exit 1
    fi
  done
  exit 0
fi

bash scripts/install_packages.sh \
  build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
  libasio-dev libcli11-dev nlohmann-json3-dev libsystemd-dev iproute2 nftables util-linux procps \
  strace \
  hostname systemd logrotate clang python3 glusterfs-server glusterfs-client fuse3 exfat-fuse \
  exfatprogs man-db bash-completion dpkg-dev lintian file python3-pytest python3-venv \
  python3-pip python3-setuptools python3-wheel python3-mypy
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
# The Linux suite's cases that need the Windows build run once this run has built it, at the end:
# in the two passes they would skip on a fresh clone but, on every later run in the same clone,
# test the Windows build an earlier run left behind, of whatever sources it had then.
needs_windows='^windows_(stake_interop|hosts|zone)_test$'
for preset in default asan; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600 -E "$needs_windows"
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
# Now the cases that need the Windows build: one shares a tree between the builds on this host,
# one between a Linux host and a Wine host made of namespaces, one runs the Windows build across
# a change of the system's zone.
echo "=== windows and linux: one tree, both builds"
ctest --preset default -R "$needs_windows" --timeout 600

echo "=== fuzz: every target for 20 s from its seeds"
bash scripts/fuzz.sh 20
