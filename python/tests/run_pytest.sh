#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one of the package's pytest suites against a build: run_pytest.sh BUILD_DIR BIN_DIR
# SOURCE_DIR LIBRARY SUITE.py [PYTEST_ARG...]. Debian's python3 and python3-pytest: when either is missing
# the suite is skipped (status 77), loudly. A run that collects no test fails.
set -uo pipefail
build=$1 bin=$2 source=$3 library=$4 suite=$5
shift 5
python=/usr/bin/python3
skip() {
  echo "*** SKIPPED: the Python suite $(basename "$suite") did not run: $* ***" >&2
  exit 77
}
[ -x "$python" ] || skip "$python is missing (package python3)"
"$python" -c 'import pytest' 2>/dev/null || skip "pytest is missing (package python3-pytest)"
export TEV_LIBRARY=$library TEV_TEST_BUILD_DIR=$build TEV_TEST_BIN_DIR=$bin
export TEV_TEST_SOURCE_DIR=$source PYTHONPATH=$source/python PYTHONDONTWRITEBYTECODE=1
# An instrumented library needs its sanitizer runtimes loaded first; Python's own allocations
# are not the library's leaks.
if [ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_C_FLAGS:.*-fsanitize=address' "$build/CMakeCache.txt"; then
  runtimes=$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)
  export LD_PRELOAD=$runtimes ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi
# isolated_run_helper gives the run a daemon port of its own, held by a placeholder listener, so
# that nothing it starts launches a daemon or uses the default port.
# Each run has temporary directories of its own (pytest's shared base would let runs meet).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tev-pytest-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
log=$scratch/log
"$bin/isolated_run_helper" "$python" -m pytest -p no:cacheprovider -q -rs --basetemp="$scratch/tmp" \
  "$suite" "$@" |
  tee "$log"
status=${PIPESTATUS[0]}
summary=$(tail -n 1 "$log")
# A suite whose every test was skipped did not run: it says so, as the other suites do.
if [[ $status -eq 0 || $status -eq 5 ]] && [[ $summary =~ ^[0-9]+\ skipped ]]; then
  echo "*** SKIPPED: every test of $(basename "$suite") was skipped ***" >&2
  exit 77
fi
if [ "$status" -eq 5 ]; then
  echo "FAIL: $(basename "$suite") collected no test" >&2
  exit 1
fi
exit "$status"
