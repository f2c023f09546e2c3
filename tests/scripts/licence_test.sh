#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the repository names its licence in the first line of its first comment
# (after a #! line): "SPDX-License-Identifier: MIT", as LICENSE gives it. Seeds, test data and
# files that cannot hold a comment (JSON, Markdown, the linker's version script) are left out.
# Usage: licence_test.sh BUILD_DIR (the build directory is not used)
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIPPED: not a git checkout, so the list of source files is not known"
  exit 77
fi

tag="SPDX-License-Identifier: MIT"
missing=0
while IFS= read -r -d '' file; do
  case $file in
    fuzz/corpus/* | tests/data/*) continue ;;
    *.c | *.h | *.cpp | *.hpp | *.sh | *.py | *.cmake | *.bash | *.in | *.socket | *.logrotate) ;;
    CMakeLists.txt | */CMakeLists.txt | .ci/run) ;;
    *) continue ;;
  esac
  [ -f "$file" ] || continue
  first=$(head -n 1 "$file")
  [[ $first == '#!'* ]] && first=$(sed -n 2p "$file")
  if [[ $first != *"$tag"* ]]; then
    echo "FAIL: $file does not begin with \"$tag\""
    missing=1
  fi
done < <(git ls-files -z)
[ "$missing" -eq 0 ] && echo "every source file names its licence"
exit "$missing"
