#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (preset `fuzz`: clang, ASan + UBSan) and runs every one of them for
# SECONDS (default 20), all at once, each from its seeds in fuzz/corpus/<name>/. The seeds in the
# repository are never changed: each run works on a copy, and new inputs it finds stay in the
# build tree (build/fuzz/corpus/<name>/). A crash, leak or sanitizer report fails the run; its
# input is kept in build/fuzz/findings/ and the run's output is printed.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }

jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

out=build/fuzz
mkdir -p "$out/findings" "$out/logs"
pids=()
names=()
for bin in "$out"/bin/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || { echo "fuzz: $name has no seeds in $seeds" >&2; exit 1; }
  work=$out/corpus/$name
  mkdir -p "$work"
  cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  # -rss_limit_mb and -timeout turn a runaway input into a finding instead of a hang.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$name-" "$work" >"$out/logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$')
    echo "fuzz: $name: ${runs:-?} runs in ${seconds} s, no findings"
  else
    failed=1
    echo "fuzz: $name FAILED; its output follows, the input is in $out/findings/" >&2
    tail -n 60 "$out/logs/$name.log" >&2
  fi
done
exit "$failed"
