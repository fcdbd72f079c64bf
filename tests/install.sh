#!/usr/bin/env bash
# Follows the README's install with cmake --install, word for word but for the prefix, a
# scratch folder: the files land where the README says, and only those; the installed tool
# runs and writes what BUILD/encode writes; man renders the installed page, and finds it
# through PATH; the README's removal through the install manifest leaves only empty folders.
# The build folder's own manifest, from an install of the user's, is put back at the end.
#   tests/install.sh BUILD README
set -uo pipefail
build=$(realpath "${1:?usage: tests/install.sh BUILD README}")
readme=${2:?usage: tests/install.sh BUILD README}
status=0
fail() {
  echo "install: $*" >&2
  status=1
}

# The README's commands, which are run below with the build folder and prefix of this test.
install_line='cmake --install build --prefix ~/.local'
remove_line="xargs -d '\\n' rm -f -- < build/install_manifest.txt"
grep -qF "$install_line" "$readme" || fail "the README no longer says: $install_line"
grep -qxF "$remove_line" "$readme" || fail "the README no longer says: $remove_line"

scratch=$(mktemp -d)
manifest=$build/install_manifest.txt
kept=no
if [ -e "$manifest" ]; then
  cp -p "$manifest" "$scratch/kept-manifest" && kept=yes
fi
cleanup() {
  if [ $kept = yes ]; then cp -p "$scratch/kept-manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1 ||
  { fail "cmake --install failed: $(cat "$scratch/log")"; exit 1; }
want="bin/encode
share/doc/encode/changelog.gz
share/doc/encode/copyright
share/man/man1/encode.1.gz"
# The binary is static, and comes with lintian's note, unless the build says otherwise.
cached() { sed -n "s/^$1:BOOL=//p" "$build/CMakeCache.txt"; }
if [ "$(cached ENCODE_STATIC)" = ON ] && [ "$(cached ENCODE_SANITIZE)" != ON ] &&
  [ "$(cached ENCODE_FUZZ)" != ON ]; then
  want="$want
share/lintian/overrides/encode"
fi
# The library beside the tool, in the build's library folder: its files, and the shared
# library's two links, which the manifest lists too.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
want="$want
include/encode/svcencode.h
$libdir/cmake/encode/encodeConfig.cmake
$libdir/cmake/encode/encodeConfigVersion.cmake
$libdir/cmake/encode/encodeTargets-release.cmake
$libdir/cmake/encode/encodeTargets.cmake
$libdir/libencode.a
$libdir/libencode.so.1.0.0
$libdir/pkgconfig/encode.pc
share/doc/libencode-dev/changelog.gz
share/doc/libencode-dev/copyright
share/doc/libencode1/changelog.gz
share/doc/libencode1/copyright
share/lintian/overrides/libencode1"
links="$libdir/libencode.so
$libdir/libencode.so.1"
want=$(sort <<<"$want")
got=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
[ "$got" = "$want" ] || fail "the files installed are not the README's:
$(diff <(echo "$want") <(echo "$got"))"
gotlinks=$(cd "$prefix" && find . -type l -printf '%P\n' | sort)
[ "$gotlinks" = "$(sort <<<"$links")" ] || fail "the links installed are not the library's:
$gotlinks"
listed=$(sed "s|^$prefix/||" "$manifest" | sort)
[ "$listed" = "$(sort <<<"$want
$links")" ] || fail "the manifest does not list the files installed:
$(diff <(sort <<<"$want
$links") <(echo "$listed"))"
[ -x "$prefix/bin/encode" ] || fail "bin/encode is not executable"

# The installed tool, found on PATH, writes what the built one writes.
mkdir "$scratch/run" "$scratch/reference"
printf 'Dear reader,\nhello.\n' >"$scratch/run/letter.txt"
cp "$scratch/run/letter.txt" "$scratch/reference/letter.txt"
(cd "$scratch/run" && PATH=$prefix/bin:$PATH encode letter.txt >stdout 2>stderr) ||
  fail "the installed encode failed: $(cat "$scratch/run/stderr")"
printf 'Encrypting letter.txt\nOutput is letter.dnc\n' | cmp -s - "$scratch/run/stdout" ||
  fail "the installed encode printed: $(cat "$scratch/run/stdout")"
(cd "$scratch/reference" && "$build/encode" letter.txt >/dev/null) || fail "$build/encode failed"
cmp -s "$scratch/run/letter.dnc" "$scratch/reference/letter.dnc" ||
  fail "the installed encode wrote other numbers than $build/encode"

# The installed page renders, and man finds it beside the binary on PATH.
if command -v man >/dev/null; then
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man1/encode.1.gz" >"$scratch/page" \
    2>"$scratch/warnings" || fail "man -l failed on the installed page"
  grep -q "encode a text file into lowercase hex numbers" "$scratch/page" ||
    fail "the installed page does not render: $(head -c 300 "$scratch/page")"
  found=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w encode 2>/dev/null | head -n 1)
  [ "$found" = "$prefix/share/man/man1/encode.1.gz" ] ||
    fail "man encode, with $prefix/bin on PATH, finds '$found'"
else
  echo "install: no man here (apt-get install man-db): the page is not rendered"
fi

# The README's removal, in the build folder's parent as the README's build/ is there.
(cd "$build/.." && xargs -d '\n' rm -f -- <"$(basename "$build")/install_manifest.txt") ||
  fail "the removal through the manifest failed"
left=$(find "$prefix" -not -type d)
[ -z "$left" ] || fail "left after the removal: $left"
exit $status
