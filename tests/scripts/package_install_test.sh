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
    { echo "SKIPPED: $tool is missing (dpkg-dev, lintian, pkg-config, devscripts)"; exit 77; }
done
version=$(cache_value CMAKE_PROJECT_VERSION)
debian_version=$version-$(cache_value TEV_DEB_REVISION)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Run from another directory, as from the sources, cpack writes into the build tree alone.
echo "--- cpack -G DEB"
mkdir "$work/elsewhere"
rm -rf "$build/packages"
(cd "$work/elsewhere" && cpack -G DEB --config "$build/CPackConfig.cmake") &>"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
[ -z "$(ls -A "$work/elsewhere")" ] ||
  fail "cpack wrote into the directory it was run from: $(ls -A "$work/elsewhere")"
arch=$(dpkg --print-architecture)
deb() { echo "$build/packages/$1_${debian_version}_$arch.deb"; }
for p in libtev1 libtev-dev tev-tools; do
  [ -f "$(deb $p)" ] || { ls "$build/packages"; echo "FAIL: no package $p"; exit 1; }
done

echo "--- files of each package"
declare -A files=(
  [libtev1]="usr/lib/$multiarch/libtev.so.1 usr/lib/$multiarch/libtev.so.$version"
  [libtev-dev]="usr/include/tev/tev.h usr/include/tev/tev.hpp usr/lib/$multiarch/libtev.so
    usr/lib/$multiarch/libtev.a usr/lib/$multiarch/cmake/tev/tevConfig.cmake
    usr/lib/$multiarch/cmake/tev/tevConfigVersion.cmake
    usr/lib/$multiarch/cmake/tev/tevTargets.cmake
    usr/lib/$multiarch/pkgconfig/tev.pc usr/share/man/man3/tev.3.gz"
  [tev-tools]="usr/bin/tevbd usr/bin/tevAdminTool usr/bin/tevcompatd
    usr/lib/systemd/system/tevbd.service usr/lib/systemd/system/tevbd.socket
    usr/lib/systemd/system/tevcompatd.service usr/lib/systemd/system/tevcompatd.socket
    usr/share/bash-completion/completions/tevAdminTool usr/share/man/man1/tevAdminTool.1.gz
    usr/share/man/man8/tevbd.8.gz"
)
for p in libtev1 libtev-dev tev-tools; do
  dpkg-deb -c "$(deb $p)" | awk '{print $6}' | sed 's|^\./||' >"$work/$p.list"
  for f in ${files[$p]} usr/share/doc/$p/copyright usr/share/doc/$p/changelog.gz \
           usr/share/doc/$p/changelog.Debian.gz; do
    grep -qxF "$f" "$work/$p.list" || fail "$p lacks $f"
  done
  dpkg -x "$(deb $p)" "$work/root"
done
grep -q '^License: Expat' "$work/root/usr/share/doc/libtev1/copyright" ||
  fail "the copyright file names no licence"
zcmp "$work/root/usr/share/doc/tev-tools/changelog.gz" "$(dirname "$0")/../../CHANGELOG.md" ||
  fail "the upstream changelog is not CHANGELOG.md"
unit=$work/root/usr/lib/systemd/system/tevbd.service
grep -qx "ExecStart=/usr/bin/tevbd .*" "$unit" ||
  fail "the unit does not start /usr/bin/tevbd: $(grep ExecStart "$unit")"
[ "$(LD_LIBRARY_PATH=$work/root/usr/lib/$multiarch "$work/root/usr/bin/tevAdminTool" --version)" = \
  "tevAdminTool (tev) $version" ] ||
  fail "the packaged tevAdminTool does not run"

# One copy of the library: the programs run on libtev.so.1 of libtev1 (found in the multiarch
# directory, no RUNPATH of their own) and hold none of its code. What they call beyond tev.h
# comes from the library's private version node, which is named after this release, and which
# exports nothing that no program of tev-tools calls.
echo "--- the programs run on the shared library"
programs="tevbd tevAdminTool tevcompatd"
private=TEV_PRIVATE_$version
lib=$work/root/usr/lib/$multiarch/libtev.so.$version
nm -D --defined-only "$lib" | awk -v node="@@$private" 'index($3, node) {print $3}' |
  sed "s/@@$private\$//" | grep -vx "$private" | sort -u >"$work/private.exported"
[ -s "$work/private.exported" ] || fail "libtev.so exports no $private node"
: >"$work/private.used"
for p in $programs; do
  f=$work/root/usr/bin/$p
  readelf -d "$f" | grep -q 'NEEDED.*\[libtev\.so\.1\]' || fail "$p does not need libtev.so.1"
  if readelf -d "$f" | grep -Eq 'RPATH|RUNPATH'; then
    fail "$p carries a library path of its own: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"
  fi
  # What it needs of the library names the release: the loader starts it beside no other.
  readelf -V "$f" | awk '/File: libtev\.so\.1/ {in_lib = 1; next} /File:/ {in_lib = 0}
    in_lib && /Name:/ {print $3}' | grep -qx "$private" ||
    fail "$p does not name the release of the library it needs ($private)"
  # A program that has the library in it defines its calls itself.
  defined=$(nm -D --defined-only "$f" | awk '{print $3}' | c++filt | grep -E '^(tev[A-Z]|tev::)' ||
    true)
  [ -z "$defined" ] || fail "$p defines the library's own symbols: $defined"
  nm -D --undefined-only "$f" | awk -v node="@$private" 'index($2, node) {print $2}' |
    sed "s/@$private\$//" >>"$work/private.used"
done
# The programs in the build tree are those packaged, before stripping: none of them holds a
# routine of the library, exported or not.
nm --defined-only "$build/lib/$multiarch/libtev.so.$version" |
  awk '$2 ~ /^[TtDdBbRr]$/ {print $3}' | grep -E '^(_ZN3tev|tev[A-Z])' | grep -v _GLOBAL__N |
  sort -u >"$work/library.defined"
for p in $programs; do
  nm --defined-only "$build/bin/$p" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u |
    comm -12 "$work/library.defined" - >"$work/copied"
  [ ! -s "$work/copied" ] ||
    fail "$p has its own copy of the library: $(c++filt <"$work/copied" | head -5 | tr '\n' ' ')"
done
unused=$(sort -u "$work/private.used" | comm -23 "$work/private.exported" - | c++filt)
[ -z "$unused" ] || fail "the $private node exports what no program calls: $unused"
[[ $(dpkg-deb -f "$(deb tev-tools)" Depends) == *"libtev1 (= $debian_version)"* ]] ||
  fail "tev-tools depends on '$(dpkg-deb -f "$(deb tev-tools)" Depends)', not on libtev1 \
(= $debian_version)"
# The private node is nobody's interface: no manual page or document names it, and the public
# part of the symbols file leaves it out.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
named=$(grep -rl TEV_PRIVATE "$source_dir/man" "$source_dir/docs" "$source_dir/README.md" \
  "$source_dir/include" "$source_dir/cmake/libtev1.symbols" "$work/root/usr/share/man" || true)
[ -z "$named" ] || fail "the private node is named in $named"

# Debian's own glibc start-up files carry no control-flow protection, so no program of Debian 12
# can pass that check; the rest must pass.
echo "--- hardening"
for f in usr/bin/tevbd usr/bin/tevAdminTool usr/bin/tevcompatd \
         usr/lib/$multiarch/libtev.so.$version; do
  hardening-check --nocfprotection "$work/root/$f" >"$work/hardening.log" 2>&1 ||
    { cat "$work/hardening.log"; fail "$f is not built hardened"; }
done

# The packages installed for real with dpkg -i, in a throwaway copy of this system: an overlay
# over / in a mount namespace of its own, with a /run of its own (so that no service manager of
# this machine is ever asked to start or stop anything).
echo "--- dpkg -i, -r and -P in a throwaway system"
cat >"$work/throwaway.sh" <<'SH'
set -euo pipefail
sys=$1; shift
mount -t tmpfs tmpfs "$sys"
mkdir "$sys/upper" "$sys/work" "$sys/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$sys/upper,workdir=$sys/work" "$sys/root"
for d in proc sys dev; do mount --rbind "/$d" "$sys/root/$d"; done
mount -t tmpfs tmpfs "$sys/root/run"
mount -t tmpfs tmpfs "$sys/root/tmp"
cp "$@" "$sys/root/tmp/"
chroot "$sys/root" /bin/bash -s <<'IN'
set -uo pipefail
wants=/etc/systemd/system/sockets.target.wants/tevbd.socket
say() { echo "$1 $2"; }
dpkg -i /tmp/libtev1_*.deb /tmp/tev-tools_*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
[ -L "$wants" ] && say ok "installing enables tevbd.socket" || say FAIL "installing left tevbd.socket disabled"
dpkg -r tev-tools >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
[ ! -e "$wants" ] && [ "$(readlink /etc/systemd/system/tevbd.socket)" = /dev/null ] &&
  say ok "removing disables tevbd.socket" || say FAIL "removing left tevbd.socket enabled"
dpkg -i /tmp/tev-tools_*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
[ -L "$wants" ] && [ ! -e /etc/systemd/system/tevbd.socket ] &&
  say ok "installing again enables it again" || say FAIL "installing again left it disabled"
mkdir -p /var/log/private/tevbd && echo line >/var/log/private/tevbd/tevbd.log
ln -s private/tevbd /var/log/tevbd
dpkg -P tev-tools >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
[ ! -e /var/log/private/tevbd ] && [ ! -L /var/log/tevbd ] &&
  say ok "purging deletes the daemon's logs" || say FAIL "purging left the daemon's logs"
[ ! -e "$wants" ] && [ ! -L /etc/systemd/system/tevbd.socket ] &&
  say ok "purging leaves no unit state" || say FAIL "purging left unit state behind"
IN
SH
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "*** SKIPPED: the packages were not installed: no mount namespace can be made here ***"
else
  mkdir "$work/throwaway"
  unshare -m --propagation private bash "$work/throwaway.sh" "$work/throwaway" \
    "$(deb libtev1)" "$(deb tev-tools)" >"$work/throwaway.log" 2>&1 ||
    { cat "$work/throwaway.log"; fail "the packages did not install, remove and purge"; }
  grep -E '^(ok|FAIL) ' "$work/throwaway.log" || true
  if grep -q '^FAIL ' "$work/throwaway.log"; then fail "the maintainer scripts misbehaved"; fi
  # Where no service manager runs, the scripts only enable and disable; the start of the socket,
  # and its failure on a port already taken, need one.
  echo "*** SKIPPED: the start and stop of tevbd.socket: no systemd runs in the throwaway system ***"
fi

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
[ "$(field libtev1 Version)" = "$debian_version" ] ||
  fail "libtev1's version is '$(field libtev1 Version)', not '$debian_version'"
[[ $(field libtev-dev Depends) == *"libtev1 (= $debian_version)"* ]] ||
  fail "libtev-dev depends on '$(field libtev-dev Depends)'"
for p in libtev1 tev-tools; do
  [[ $(field $p Depends) == *libc6* ]] ||
    fail "$p has no shared-library dependencies: '$(field $p Depends)'"
done
[ "$(dpkg-deb -I "$(deb libtev1)" shlibs)" = "libtev 1 libtev1 (>= $debian_version)" ] ||
  fail "libtev1's shlibs file says '$(dpkg-deb -I "$(deb libtev1)" shlibs)'"
# Every symbol the library exports, and nothing more, is in the symbols file's template
# (cmake/libtev1.symbols and the private node's pattern), under its version node.
mkdir -p "$work/gensymbols/debian"
printf 'Source: tev\n\nPackage: libtev1\nArchitecture: any\n' >"$work/gensymbols/debian/control"
dpkg-deb -I "$(deb libtev1)" symbols >"$work/symbols"
(cd "$work/gensymbols" && dpkg-gensymbols -plibtev1 -v"$debian_version" -P"$work/root" \
  -I"$build/debian/libtev1.symbols" -c4 -O"$work/symbols.now") >"$work/gensymbols.log" 2>&1 ||
  { cat "$work/gensymbols.log"
    fail "the library's exports differ from cmake/libtev1.symbols (a new symbol goes there with \
the version that brings it)"; }
[ "$(field libtev1 Section)/$(field libtev-dev Section)/$(field tev-tools Section)" = \
  "libs/libdevel/admin" ] || fail "sections are not libs, libdevel, admin"

# The consumers only link and lock: the unpacked library would otherwise launch the unpacked
# tevbd beside it, which would outlive the suite when it is run by hand.
echo "--- a consumer of the unpacked libtev-dev"
source "$(dirname "$0")/consumer_support.sh"
write_consumer "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/root/usr" \
  >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the consumer does not build with find_package(tev)"; }
out=$(TEV_NO_DAEMON=1 LD_LIBRARY_PATH=$work/root/usr/lib/$multiarch "$work/consumer/build/consumer" ||
  true)
[ "$out" = "locked and released (tev $version)" ] || fail "the find_package consumer printed '$out'"
export PKG_CONFIG_PATH=$work/root/usr/lib/$multiarch/pkgconfig
read -r -a pc <<<"$(pkg-config --cflags --libs tev)"
cc -std=c99 "$work/consumer/main.c" "${pc[@]}" -o "$work/consumer_pc" ||
  fail "the consumer does not build with pkg-config"
out=$(TEV_NO_DAEMON=1 LD_LIBRARY_PATH=$work/root/usr/lib/$multiarch "$work/consumer_pc" || true)
[ "$out" = "locked and released (tev $version)" ] || fail "the pkg-config consumer printed '$out'"
# The static library of libtev-dev, linked in by the C linker with what pkg-config --static adds.
read -r -a pc <<<"$(pkg-config --static --cflags tev) -L$work/root/usr/lib/$multiarch \
  -l:libtev.a $(pkg-config --static --libs-only-l tev | sed 's/-ltev //')"
cc -std=c99 "$work/consumer/main.c" "${pc[@]}" -o "$work/consumer_static" ||
  fail "the consumer does not link libtev.a"
if readelf -d "$work/consumer_static" | grep -q 'NEEDED.*libtev'; then
  fail "the static consumer needs a libtev.so"
fi
out=$(TEV_NO_DAEMON=1 "$work/consumer_static" || true)
[ "$out" = "locked and released (tev $version)" ] || fail "the static consumer printed '$out'"

# What dpkg-shlibdeps makes of the symbols file: a program of the C interface needs the oldest
# libtev1 that has its calls, tev's own programs the libtev1 of their build.
echo "--- dependencies computed from the symbols file"
pkgdir=$work/shlibdeps/debian/libtev1
mkdir -p "$pkgdir/DEBIAN" "$pkgdir/usr/lib/$multiarch"
cp -a "$work/root/usr/lib/$multiarch"/libtev.so.* "$pkgdir/usr/lib/$multiarch/"
cp "$work/symbols" "$pkgdir/DEBIAN/symbols"
printf 'Source: tev\n\nPackage: tev-tools\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
computed() {
  (cd "$work/shlibdeps" && dpkg-shlibdeps -O -l"$pkgdir/usr/lib/$multiarch" "$@" 2>&1)
}
for p in $programs; do
  out=$(computed "$work/root/usr/bin/$p")
  [[ $out == *"libtev1 (= $debian_version)"* ]] ||
    fail "the symbols file gives $p the dependency '$out'"
done
out=$(computed "$work/consumer_pc")
[[ $out == *"libtev1 (>= $version)"* && $out != *"(= $debian_version)"* ]] ||
  fail "the symbols file gives a program of the C interface the dependency '$out'"

# Two warnings are known and left: the first upload closes no bug (packages built outside
# Debian's archive have no ITP to close), and CPack's own maintainer scripts call ldconfig beside
# the trigger the library's package declares. Any other warning fails.
echo "--- lintian"
known=initial-upload-closes-no-bugs,maintscript-calls-ldconfig
lintian --fail-on error,warning --suppress-tags "$known" \
  "$(deb libtev1)" "$(deb libtev-dev)" "$(deb tev-tools)" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian found errors or warnings"; }

((failed == 0)) || exit 1
echo "packages: ok"
