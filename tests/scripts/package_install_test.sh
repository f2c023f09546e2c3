#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages: `cpack -G DEB` builds libtev1, libtev-dev and tev-tools from the build tree;
# each is unpacked with dpkg -x and must hold its files and control fields, a consumer must build
# and run against the unpacked libtev-dev, and lintian must find no error in them.
# Usage: package_install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [[ $(cache_value CMAKE_C_FLAGS) == *sanitize* ]]; then
  echo "SKIPPED: the packages are built and checked from the optimised build only"
  exit 77
fi
for tool in cpack dpkg-deb dpkg-shlibdeps lintian pkg-config hardening-check; do
  command -v "$tool" >/dev/null ||
    { echo "SKIPPED: $tool is missing (packages dpkg-dev, lintian, pkg-config, devscripts)"; exit 77; }
done
version=$(cache_value CMAKE_PROJECT_VERSION)

# Run from another directory, as from the sources, cpack writes into the build tree alone.
echo "--- cpack -G DEB"
mkdir "$work/elsewhere"
rm -rf "$build/packages"
(cd "$work/elsewhere" && cpack -G DEB --config "$build/CPackConfig.cmake") &>"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
[ -z "$(ls -A "$work/elsewhere")" ] ||
  fail "cpack wrote into the directory it was run from: $(ls -A "$work/elsewhere")"
arch=$(dpkg --print-architecture)
deb() { echo "$build/packages/$1_${version}_$arch.deb"; }
for p in libtev1 libtev-dev tev-tools; do
  [ -f "$(deb $p)" ] || { ls "$build/packages"; echo "FAIL: no package $p"; exit 1; }
done

echo "--- files of each package"
declare -A files=(
  [libtev1]="usr/lib/libtev.so.1 usr/lib/libtev.so.$version"
  [libtev-dev]="usr/include/tev/tev.h usr/include/tev/tev.hpp usr/lib/libtev.so
    usr/lib/cmake/tev/tevConfig.cmake usr/lib/cmake/tev/tevConfigVersion.cmake
    usr/lib/cmake/tev/tevTargets.cmake usr/lib/pkgconfig/tev.pc usr/share/man/man3/tev.3.gz"
  [tev-tools]="usr/bin/tevbd usr/bin/tevAdminTool usr/bin/tevcompatd
    usr/lib/systemd/system/tevbd.service usr/lib/systemd/system/tevbd.socket
    usr/share/bash-completion/completions/tevAdminTool usr/share/man/man1/tevAdminTool.1.gz
    usr/share/man/man8/tevbd.8.gz"
)
for p in libtev1 libtev-dev tev-tools; do
  dpkg-deb -c "$(deb $p)" | awk '{print $6}' | sed 's|^\./||' >"$work/$p.list"
  for f in ${files[$p]} usr/share/doc/$p/copyright usr/share/doc/$p/changelog.gz; do
    grep -qxF "$f" "$work/$p.list" || fail "$p lacks $f"
  done
  dpkg -x "$(deb $p)" "$work/root"
done
grep -q '^License: Expat' "$work/root/usr/share/doc/libtev1/copyright" ||
  fail "the copyright file names no licence"
unit=$work/root/usr/lib/systemd/system/tevbd.service
grep -qx "ExecStart=/usr/bin/tevbd .*" "$unit" ||
  fail "the unit does not start /usr/bin/tevbd: $(grep ExecStart "$unit")"
[ "$("$work/root/usr/bin/tevAdminTool" --version)" = "tevAdminTool (tev) $version" ] ||
  fail "the packaged tevAdminTool does not run"

# Debian's own glibc start-up files carry no control-flow protection, so no program of Debian 12
# can pass that check; the rest must pass.
echo "--- hardening"
for f in usr/bin/tevbd usr/bin/tevAdminTool usr/bin/tevcompatd usr/lib/libtev.so.$version; do
  hardening-check --nocfprotection "$work/root/$f" >"$work/hardening.log" 2>&1 ||
    { cat "$work/hardening.log"; fail "$f is not built hardened"; }
done

# The exposure systemd computes for the service: 2.5 at most, which it calls "OK".
echo "--- service sandbox"
if command -v systemd-analyze >/dev/null; then
  for u in "$work"/root/usr/lib/systemd/system/*.service; do
    (cd "$(dirname "$u")" && systemd-analyze security --offline=yes --threshold=25 "./${u##*/}") \
      >"$work/security.log" 2>&1 ||
      { tail -1 "$work/security.log"; fail "${u##*/} is exposed beyond 2.5"; }
  done
else
  echo "*** SKIPPED: the units' exposure was not checked: no systemd-analyze (package systemd) ***"
fi

echo "--- control fields"
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
[[ $(field libtev-dev Depends) == *"libtev1 (= $version)"* ]] ||
  fail "libtev-dev depends on '$(field libtev-dev Depends)'"
for p in libtev1 tev-tools; do
  [[ $(field $p Depends) == *libc6* ]] ||
    fail "$p has no shared-library dependencies: '$(field $p Depends)'"
done
[ "$(dpkg-deb -I "$(deb libtev1)" shlibs)" = "libtev 1 libtev1 (>= $version)" ] ||
  fail "libtev1's shlibs file says '$(dpkg-deb -I "$(deb libtev1)" shlibs)'"
[ "$(field libtev1 Section)/$(field libtev-dev Section)/$(field tev-tools Section)" = \
  "libs/libdevel/admin" ] || fail "sections are not libs, libdevel, admin"

echo "--- a consumer of the unpacked libtev-dev"
source "$(dirname "$0")/consumer_support.sh"
write_consumer "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/root/usr" \
  >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the consumer does not build with find_package(tev)"; }
out=$(LD_LIBRARY_PATH=$work/root/usr/lib "$work/consumer/build/consumer" || true)
[ "$out" = "locked and released (tev $version)" ] || fail "the find_package consumer printed '$out'"
read -r -a pc <<<"$(PKG_CONFIG_PATH=$work/root/usr/lib/pkgconfig pkg-config --cflags --libs tev)"
cc -std=c99 "$work/consumer/main.c" "${pc[@]}" -o "$work/consumer_pc" ||
  fail "the consumer does not build with pkg-config"
out=$(LD_LIBRARY_PATH=$work/root/usr/lib "$work/consumer_pc" || true)
[ "$out" = "locked and released (tev $version)" ] || fail "the pkg-config consumer printed '$out'"

echo "--- lintian"
lintian --fail-on error "$(deb libtev1)" "$(deb libtev-dev)" "$(deb tev-tools)" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
grep -E '^[WE]: ' "$work/lintian.log" || true

((failed == 0)) || exit 1
echo "packages: ok"
