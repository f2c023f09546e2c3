#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The exported interface: the shared library shows the C calls and data declared in tev.h and
# nothing else, and tev.h compiles on its own as C99 and as C++ without a warning.
# Usage: interface_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
header=$source_dir/include/tev/tev.h
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The sanitizer build's library needs its runtime in every program that loads it.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
read -r -a sanitize <<<"$(cache_value CMAKE_C_FLAGS)"
libdir=$build/$(cache_value CMAKE_INSTALL_LIBDIR)
library=$libdir/libtev.so

# ---- Exported symbols ----
[ -f "$library" ] || { echo "no $library"; exit 1; }
# Each export of the interface carries the version node TEV_1, itself listed as an absolute
# symbol. Beside it only the node of what tev's own programs call may be there, named after this
# release and holding C++ routines alone: nothing in it can pass for a call of tev.h.
private=TEV_PRIVATE_$(cache_value CMAKE_PROJECT_VERSION)
nm -D --defined-only "$library" | awk '$2 != "A" {print $NF}' >"$work/all"
grep -v "@@$private\$" "$work/all" >"$work/versioned" || true
unversioned=$(grep -v '@@TEV_1$' "$work/versioned" || true)
[ -z "$unversioned" ] || fail "exported without the version TEV_1: $(echo $unversioned)"
sed 's/@.*//' "$work/versioned" | sort -u >"$work/exported"
not_cxx=$(grep "@@$private\$" "$work/all" | grep -v '^_Z' || true)
[ -z "$not_cxx" ] || fail "the $private node holds names of C: $(echo $not_cxx)"
# Every name declared with TEV_EXPORT: the identifier before the first '(' or '['.
grep -E '^TEV_EXPORT ' "$header" | sed -E 's/[[(].*//' | awk '{print $NF}' | tr -d '*' |
  sort -u >"$work/declared"

stray=$(comm -23 "$work/exported" "$work/declared")
[ -z "$stray" ] || fail "exported but not declared in tev.h: $(echo $stray)"
for name in outOfMemMsg NTGetLastErrorText tevFree tevMalloc tevGetOutOfMemMsg tevInit \
            tevGetReadLock_fd tevGetReadLock_FILE tevGetWriteLock_fd tevGetWriteLock_FILE \
            tevReleaseReadLock_fd tevReleaseWriteLock_fd tevReleaseReadLock_FILE \
            tevReleaseWriteLock_FILE tevCompatDWriteLock tevCompatDUnLock tevCompatDTerminate \
            tevCompatDStartLog tevCompatDStopLog tevCompatDReportLog tevCompatDSetDebugMode \
            teviSignal; do
  grep -qx "$name" "$work/exported" || fail "$name is not exported"
done
# The internal routines keep their names but stay inside (C++ names would show mangled).
if grep -E 'tevSetErrMsg|tevSetErrnoMsg|tevSetSystemErrMsg|tevGetProcessCreationTimes|tevCompatDInit|tevCompatDSend|tevCompatDCheck|tevCompatDParseMsg|^_Z' \
     "$work/exported"; then
  fail "internal routines are exported"
fi

# ---- The header alone, as C99 and as C++ ----
cat >"$work/use.c" <<'C'
#include <tev/tev.h>

/* The record fields have the widths the interface fixes: the pointer types below only match
 * exactly, and -Werror turns a mismatch into a failure. */
static int widths(tevProcessId *p, tevOwnerInfo *o, tevLockStake *s, tevLockInfo *i) {
  uint32_t *pid = &p->pid;
  int64_t *created = &p->creationTime;
  char **host = &p->hostName;
  tevProcessId **process = &o->process;
  tevLockStake **next = &s->next;
  char **reason = &i->reason;
  return pid != 0 && created != 0 && host != 0 && process != 0 && next != 0 && reason != 0;
}

int main(void) {
  tevProcessId p = {0, 0, 0};
  tevOwnerInfo o = {0, 0, 0, 0, 0, 0};
  tevLockStake s = {0, 0, 0};
  tevLockInfo i = {0, 0, 0};
  char *err = 0;
  const char *shared = tevGetOutOfMemMsg();
  int rc = tevInit("interface test", 0, &err);
  if (rc != TEV_OK || shared != outOfMemMsg || !widths(&p, &o, &s, &i)) return 1;
  rc = tevGetReadLock_fd(-1, &err);
  if (rc != TEV_BAD_HANDLE || err == 0) return 2;
  tevFree(err);
  return TEV_ALREADY_LOCKED == 1 && TEV_COMPAT_PROTOCOL == 24 && TEV_PROCESS_DEAD == 2 &&
                 TEV_RELEASE_IF_DEAD == 6
             ? 0
             : 3;
}
C
cp "$work/use.c" "$work/use.cpp"
flags=(-pedantic -Wall -Wextra -Werror -I"$source_dir/include")
link=(-L"$libdir" -ltev -Wl,-rpath,"$libdir")
cc -std=c99 "${flags[@]}" "${sanitize[@]}" "$work/use.c" "${link[@]}" -o "$work/use_c" ||
  fail "tev.h does not compile as C99"
for std in c++11 c++17; do
  c++ -std=$std "${flags[@]}" "${sanitize[@]}" "$work/use.cpp" "${link[@]}" -o "$work/use_$std" ||
    fail "tev.h does not compile as $std"
done
for program in "$work"/use_*; do
  [ -x "$program" ] || continue
  "$program" || fail "$(basename "$program") exited with $?"
done

# ---- tev.hpp: the standard it needs, and a clear refusal below it ----
printf '#include <tev/tev.hpp>\nint main() { return tev::init("x").code(); }\n' >"$work/hpp.cpp"
c++ -std=c++14 "${flags[@]}" -fsyntax-only "$work/hpp.cpp" || fail "tev.hpp does not compile as C++14"
if c++ -std=c++11 "${flags[@]}" -fsyntax-only "$work/hpp.cpp" 2>"$work/hpp.err"; then
  fail "tev.hpp compiles as C++11, below the standard it states"
elif ! grep -q 'tev.hpp needs C++14 or later' "$work/hpp.err"; then
  fail "tev.hpp below C++14 fails without saying why: $(head -3 "$work/hpp.err")"
fi

# ---- The C examples of the README and of docs/locks.md, as they stand ----
# first_c_example FILE: the first C block of a Markdown page.
first_c_example() {
  awk '/^```c$/ {inside = 1; next} /^```$/ {if (inside) exit} inside' "$1"
}
# build_example NAME PAGE: the page's first C example as $work/NAME/NAME; false when it fails.
build_example() {
  mkdir -p "$work/$1"
  first_c_example "$source_dir/$2" >"$work/$1/$1.c"
  [ -s "$work/$1/$1.c" ] || { fail "$2 has no C example"; return 1; }
  cc -std=c99 "${flags[@]}" "${sanitize[@]}" "$work/$1/$1.c" "${link[@]}" -o "$work/$1/$1" ||
    { fail "the example of $2 does not compile"; return 1; }
}
if build_example readme README.md; then
  (cd "$work/readme" && ./readme) || fail "the README example exited with $?"
  [ ! -e "$work/readme/plan.dat.orvlck" ] || fail "the README example left its Edit Lock"
fi
if build_example locks docs/locks.md; then
  (cd "$work/locks" && ./locks) || fail "the docs/locks.md example exited with $?"
  [ "$(cat "$work/locks/plan.dat" 2>/dev/null)" = "my line" ] ||
    fail "the docs/locks.md example wrote nothing"
fi

[ $failed -eq 0 ] && echo "interface: ok"
exit $failed
