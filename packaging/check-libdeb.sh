#!/usr/bin/env bash
# Checks the library's Debian packages that `cpack -G DEB` left in BUILD beside the tool's:
# libencodeMAJOR (the shared library) and libencode-dev (header, static library, pkg-config
# file, CMake package). Each is the only one of its name there, lintian reports nothing on
# either (pedantic and informational tags included), their files, owners, modes and links
# are the expected ones, each carries its copyright and the changelog whose first entry is
# its version, libencodeMAJOR has the symbols file, shlibs and ldconfig trigger that
# dpkg-shlibdeps and dpkg read and depends on what it loads, libencode-dev depends on
# exactly this libencodeMAJOR; installed together with dpkg, ldconfig finds the library,
# the example built against them with pkg-config and with find_package(encode) writes what
# BUILD/encode writes (tests/library/install.sh), and a program linked with it gets
# dpkg-shlibdeps' dependency on libencodeMAJOR from the shlibs; removing and purging both
# leaves the system as it was. Their reproducibility is checked with the tool's package by
# packaging/check-deb.sh, which builds all three again. Needs root, dpkg, lintian, cmake, a
# C compiler and pkg-config; refuses to run where either package is installed already.
#   packaging/check-libdeb.sh build
set -euo pipefail
build=$(realpath "${1:?usage: packaging/check-libdeb.sh BUILD}")
top=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "check-libdeb: $*" >&2
  exit 1
}

project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${project%%.*}
runtime=libencode$major
dev=libencode-dev
libdir=usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
found() {  # found NAME: the one NAME_*.deb in BUILD
  mapfile -t debs < <(find "$build" -maxdepth 1 -name "$1_*.deb")
  [ ${#debs[@]} -eq 1 ] || fail "want one $1_*.deb in $build, found ${#debs[@]}"
  echo "${debs[0]}"
}
runtime_deb=$(found "$runtime")
dev_deb=$(found "$dev")
version=$(dpkg-deb -f "$runtime_deb" Version)
[ "$(dpkg-deb -f "$dev_deb" Version)" = "$version" ] || fail "the two packages' versions differ"
echo "check-libdeb: $runtime_deb $dev_deb"

lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$runtime_deb" "$dev_deb"

contents() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6, $7, $8 }' | sed 's/ *$//'; }
folders() {  # the folders of the paths given, each once, as dpkg-deb lists them
  for path in "$@"; do
    while path=$(dirname "$path") && [ "$path" != . ]; do echo "$path"; done
  done | sort -u | sed 's|.*|drwxr-xr-x root/root ./&/|'
}
want_runtime="$( (folders "$libdir/x" usr/share/doc/$runtime/x usr/share/lintian/overrides/x
  echo "lrwxrwxrwx root/root ./$libdir/libencode.so.$major -> libencode.so.$project"
  echo "-rw-r--r-- root/root ./$libdir/libencode.so.$project"
  echo "-rw-r--r-- root/root ./usr/share/doc/$runtime/changelog.gz"
  echo "-rw-r--r-- root/root ./usr/share/doc/$runtime/copyright"
  echo "-rw-r--r-- root/root ./usr/share/lintian/overrides/$runtime") | sort -k3)"
want_dev="$( (folders usr/include/encode/x "$libdir/cmake/encode/x" "$libdir/pkgconfig/x" \
  usr/share/doc/$dev/x
  echo "-rw-r--r-- root/root ./usr/include/encode/svcencode.h"
  for file in encodeConfig encodeConfigVersion encodeTargets-release encodeTargets; do
    echo "-rw-r--r-- root/root ./$libdir/cmake/encode/$file.cmake"
  done
  echo "-rw-r--r-- root/root ./$libdir/libencode.a"
  echo "lrwxrwxrwx root/root ./$libdir/libencode.so -> libencode.so.$major"
  echo "-rw-r--r-- root/root ./$libdir/pkgconfig/encode.pc"
  echo "-rw-r--r-- root/root ./usr/share/doc/$dev/changelog.gz"
  echo "-rw-r--r-- root/root ./usr/share/doc/$dev/copyright") | sort -k3)"
for package in runtime dev; do
  deb_var=${package}_deb
  want_var=want_$package
  got=$(contents "${!deb_var}" | sort -k3)
  [ "$got" = "${!want_var}" ] || fail "the contents of ${!deb_var} differ:
$(diff <(echo "${!want_var}") <(echo "$got") || true)"
done

# The control fields, the control files and the documents.
for deb in "$runtime_deb" "$dev_deb"; do
  for field in Package Version Architecture Maintainer Section Description Source; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field in $deb"
  done
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "no extended description in $deb"
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -x './md5sums' >/dev/null || fail "no md5sums in $deb"
done
[ "$(dpkg-deb -f "$runtime_deb" Section)" = libs ] || fail "$runtime is not in section libs"
[ "$(dpkg-deb -f "$dev_deb" Section)" = libdevel ] || fail "$dev is not in section libdevel"
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "$runtime (= $version)" ] ||
  fail "$dev depends on '$(dpkg-deb -f "$dev_deb" Depends)', not $runtime (= $version)"
runtime_depends=$(dpkg-deb -f "$runtime_deb" Depends)
[[ $runtime_depends =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] ||
  fail "$runtime depends on '$runtime_depends', without libc6"

scratch=$(mktemp -d)
installed=no
cleanup() {
  [ $installed = no ] || dpkg -P "$dev" "$runtime" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
control=$scratch/control
dpkg-deb -e "$runtime_deb" "$control"
cmp "$control/symbols" "$top/packaging/$runtime.symbols" ||
  fail "the symbols file differs from packaging/$runtime.symbols"
[ "$(cat "$control/shlibs")" = "libencode $major $runtime (>= $project)" ] ||
  fail "shlibs is '$(cat "$control/shlibs")'"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"
for script in preinst postinst prerm postrm; do
  [ ! -e "$control/$script" ] || fail "$runtime has a $script, which the trigger makes needless"
done
for deb in "$runtime_deb" "$dev_deb"; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$scratch/$package"
  zcat "$scratch/$package/usr/share/doc/$package/changelog.gz" | head -n 1 |
    grep -qF "encode ($version) " || fail "$package's changelog's first entry is not for $version"
  cmp "$scratch/$package/usr/share/doc/$package/copyright" "$top/packaging/library-copyright" ||
    fail "$package's copyright is not packaging/library-copyright"
done

# Install, build against, run and remove on this machine, which must have neither package.
for package in "$runtime" "$dev"; do
  ! dpkg-query -W "$package" >/dev/null 2>&1 || fail "$package is installed already"
done
paths=$( (contents "$runtime_deb"; contents "$dev_deb") | awk '{ print substr($3, 2) }')
snapshot() {
  for path in $paths; do [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"; done
  find /var/lib/dpkg/info -name "$runtime[.:]*" -o -name "$dev[.:]*"
  ldconfig -p | grep -F libencode || true
}
before=$(snapshot)

installed=yes
dpkg -i "$runtime_deb" "$dev_deb" >/dev/null
for package in "$runtime" "$dev"; do
  [ -z "$(dpkg -V "$package")" ] || fail "$package's installed files differ from its md5sums"
done
ldconfig -p | grep -qF "libencode.so.$major (" || fail "ldconfig does not know libencode.so.$major"
env -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH bash "$top/tests/library/install.sh" "$build" "$top" - ||
  fail "the example does not build against the installed packages or writes other bytes"
# A program linked with the library depends on libencodeMAJOR through its shlibs.
mkdir -p "$scratch/user/debian"
printf 'Source: user\n\nPackage: user\nArchitecture: any\n' >"$scratch/user/debian/control"
cc "$top/examples/encodepipe.c" $(pkg-config --cflags --libs encode) -o "$scratch/user/encodepipe"
depends=$(cd "$scratch/user" && dpkg-shlibdeps -O -eencodepipe 2>/dev/null)
[[ $depends =~ (=|, )$runtime\ \(\>=\ $project\) ]] ||
  fail "a program linked with the library gets '$depends', not $runtime (>= $project)"

dpkg -r "$dev" "$runtime" >/dev/null
dpkg -P "$dev" "$runtime" >/dev/null 2>&1
installed=no
[ "$(snapshot)" = "$before" ] || fail "removing and purging changed the system:
$(diff <(echo "$before") <(snapshot) || true)"
echo "check-libdeb: lintian clean, contents and control files as expected, installed," \
  "built against with pkg-config and find_package, removed cleanly"
