#!/usr/bin/env bash
# The libraries export the public header's functions and nothing else: the names that
# `nm -D --defined-only` lists for the shared library (each under the version node
# ENCODE_MAJOR, which is listed too) are the functions include/encode/svcencode.h declares,
# the names of the version script, the names of the Debian symbols file and the names the
# archive defines for a program linked with it (`nm --defined-only --extern-only`), all
# five the same; the shared library's SONAME is libencode.so.MAJOR, the name the symbols
# file gives.
#   tests/library/symbols.sh LIBRARY ARCHIVE SOURCE MAJOR
set -euo pipefail
usage="usage: symbols.sh LIBRARY ARCHIVE SOURCE MAJOR"
library=${1:?$usage}
archive=${2:?$usage}
source=${3:?$usage}
major=${4:?$usage}
node=ENCODE_$major

fail() {
  echo "symbols: $*" >&2
  exit 1
}
same() {  # same WHAT LIST: LIST equals the header's names
  [ "$2" = "$header" ] || fail "$1 differs from the header's functions:
$(diff <(echo "$header") <(echo "$2") || true)"
}

header=$(sed -n 's/^ENCODE_PUBLIC .*[ *]\([a-z][a-z0-9]*\)(.*/\1/p' "$source/include/encode/svcencode.h" | sort)
[ -n "$header" ] || fail "no function declared ENCODE_PUBLIC in the header"

exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
grep -qx "$node" <<<"$exported" || fail "no version node $node among: $exported"
unversioned=$(grep -vx "$node" <<<"$exported" | grep -v "@@$node\$" || true)
[ -z "$unversioned" ] || fail "exported outside the version node $node: $unversioned"
same "nm -D --defined-only $library" "$(grep -vx "$node" <<<"$exported" | sed "s/@@$node\$//")"

script=$(sed -n '/global:/,/local:/p' "$source/library/encode.map" |
  sed -n 's/^ *\([a-z][a-z0-9]*\);$/\1/p' | sort)
same "library/encode.map" "$script"

symbols=$source/packaging/libencode$major.symbols
[ "$(head -n 1 "$symbols")" = "libencode.so.$major libencode$major #MINVER#" ] ||
  fail "$symbols does not open with libencode.so.$major libencode$major #MINVER#"
listed=$(sed -n "s/^ \([A-Za-z0-9_]*\)@$node [0-9.]*\$/\1/p" "$symbols" | sort)
grep -qx "$node" <<<"$listed" || fail "$symbols does not list the version node $node"
same "$symbols" "$(grep -vx "$node" <<<"$listed")"

same "the archive $archive" "$(nm --defined-only --extern-only "$archive" |
  awk 'NF == 3 { print $3 }' | sort)"

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libencode.so.$major" ] || fail "SONAME is '$soname', not libencode.so.$major"
echo "symbols: $(wc -l <<<"$header") functions, under $node, in all five lists"
