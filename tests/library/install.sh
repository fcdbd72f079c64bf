#!/usr/bin/env bash
# libencode found the usual ways, from a prefix or from the packages' /usr: the example
# (examples/encodepipe.c) built with the flags `pkg-config --cflags --libs encode` gives
# (shared; and with --static, linked statically), and by a CMake project that finds the
# package with find_package(encode) (both imported targets), each encodes two texts (the
# example letter, and one past the tool's string limit, which it streams) under the default
# key and under another exactly as BUILD/encode does. With PREFIX, BUILD is first installed
# there by `cmake --install`; with `-` the installed system is used (the Debian packages).
# Exit 77 (skipped) without a C compiler or pkg-config, and for a build with the sanitizers
# (ENCODE_SANITIZED=1).
#   tests/library/install.sh BUILD SOURCE PREFIX|-
set -euo pipefail
build=$(realpath "${1:?usage: install.sh BUILD SOURCE PREFIX|-}")
source=$(realpath "${2:?usage: install.sh BUILD SOURCE PREFIX|-}")
prefix=${3:?usage: install.sh BUILD SOURCE PREFIX|-}

fail() {
  echo "install: $*" >&2
  exit 1
}
if [ "${ENCODE_SANITIZED:-0}" = 1 ]; then
  echo "install: a library built with the sanitizers needs their runtime loaded before it," \
    "which a plain program does not do: the plain build checks the installed tree"
  exit 77
fi
command -v cc >/dev/null || { echo "install: no C compiler (cc) to build the example"; exit 77; }
command -v pkg-config >/dev/null || { echo "install: no pkg-config"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ "$prefix" != - ]; then
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  prefix=$(realpath "$prefix")
  pcdir=$(dirname "$(find "$prefix" -name encode.pc)")
  export PKG_CONFIG_PATH=$pcdir CMAKE_PREFIX_PATH=$prefix
fi
pkg-config --exists encode || fail "pkg-config does not find encode"
libdir=$(pkg-config --variable=libdir encode)
[ -f "$libdir/libencode.so" ] || fail "pkg-config's libdir $libdir holds no libencode.so"

example=$source/examples/encodepipe.c
flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
# shellcheck disable=SC2046  # pkg-config's words are the flags
cc "${flags[@]}" "$example" $(pkg-config --cflags --libs encode) -Wl,-rpath,"$libdir" \
  -o "$scratch/pkgconfig-shared" || fail "the example does not build with pkg-config's flags"
# shellcheck disable=SC2046
cc "${flags[@]}" -static "$example" $(pkg-config --static --cflags --libs encode) \
  -o "$scratch/pkgconfig-static" || fail "the example does not build with pkg-config --static"
ldd "$scratch/pkgconfig-shared" | grep -q "$libdir/libencode.so.1 " ||
  fail "the pkg-config build does not load $libdir/libencode.so.1: $(ldd "$scratch/pkgconfig-shared")"

cmake -S "$source/tests/library/consumer" -B "$scratch/consumer" \
  -DCMAKE_BUILD_RPATH="$libdir" >"$scratch/consumer.log" 2>&1 ||
  fail "find_package(encode) failed: $(cat "$scratch/consumer.log")"
cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 ||
  fail "the CMake project does not build: $(cat "$scratch/consumer.log")"

# The texts, and what the tool writes for them.
mkdir "$scratch/tool"
cp "$source/examples/letter.txt" "$scratch/tool/letter.txt"
for i in $(seq 1 2000); do echo "line $i of a text that the tool streams past its string limit"; done \
  >"$scratch/tool/long.txt"
[ "$(stat -c %s "$scratch/tool/long.txt")" -gt 65526 ] || fail "long.txt is not past the limit"
for text in letter long; do
  for key in "" -559038737; do
    (cd "$scratch/tool" && "$build/encode" "$text.txt" $key >/dev/null &&
       mv "$text.dnc" "$text-${key:-default}.dnc") || fail "$build/encode $text.txt $key failed"
    for program in pkgconfig-shared pkgconfig-static consumer/shared consumer/static; do
      "$scratch/$program" $key <"$scratch/tool/$text.txt" >"$scratch/out" ||
        fail "$program $key failed on $text.txt"
      cmp "$scratch/out" "$scratch/tool/$text-${key:-default}.dnc" ||
        fail "$program $key wrote other bytes than the tool for $text.txt"
    done
  done
done
echo "install: pkg-config (shared, static) and find_package (encode::encode, encode::static)" \
  "builds write what the tool writes"
