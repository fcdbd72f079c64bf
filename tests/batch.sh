#!/usr/bin/env bash
# Runs the README's commands for many files, as a user would, on a small tree: each .txt file
# they reach gets its output beside it, holding what a run on that file alone in its folder
# writes, with nothing on standard error and no other output anywhere; the same commands
# stand in encode --help and in the man page's EXAMPLES. The commands are taken from the
# README's block after "Many files take one run each".
#   tests/batch.sh ENCODE README PAGE
set -uo pipefail
encode=$(realpath "${1:?usage: tests/batch.sh ENCODE README PAGE}")
readme=${2:?usage: tests/batch.sh ENCODE README PAGE}
page=${3:?usage: tests/batch.sh ENCODE README PAGE}
status=0
fail() {
  echo "batch: $*" >&2
  status=1
}

mapfile -t commands < <(awk '/^Many files take one run each/ { found = 1 }
  found && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$readme")
[ ${#commands[@]} -ge 2 ] || { fail "no block of commands for many files in $readme"; exit 1; }

help=$("$encode" --help | sed 's/^ *//')
for command in "${commands[@]}"; do
  grep -qxF -- "$command" <<<"$help" || fail "encode --help does not give: $command"
done
if command -v man >/dev/null; then
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | sed 's/^ *\$\{0,1\} *//')
  for command in "${commands[@]}"; do
    grep -qxF -- "$command" <<<"$shown" || fail "the man page does not give: $command"
  done
else
  echo "batch: no man here (apt-get install man-db): the man page is not compared"
fi

# The scratch folder is made in /tmp, whose path has no dot (TMPDIR may).
scratch=$(mktemp -d /tmp/encode-batch-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
bin=$scratch/bin
mkdir "$bin" && ln -s "$encode" "$bin/encode"
# The tree: .txt files at the top and two levels down, a .md file beside them, which no
# command takes (a.md would share a.dnc with a.txt), and a name with a space.
maketree() {
  mkdir -p "$1/sub/deeper" &&
    printf 'first\n' >"$1/a.txt" && printf 'second\n' >"$1/b c.txt" &&
    printf 'not text of the batch\n' >"$1/a.md" &&
    printf 'third\n' >"$1/sub/c.txt" && printf 'fourth\n' >"$1/sub/deeper/d.txt"
}
n=0
for command in "${commands[@]}"; do
  n=$((n + 1))
  tree=$scratch/tree-$n
  maketree "$tree" || { fail "the tree could not be made"; exit 1; }
  # The files the command reaches: for walks the folder, find the folders below too.
  case $command in
    for\ *) reached=("a.txt" "b c.txt") ;;
    find\ *) reached=("a.txt" "b c.txt" "sub/c.txt" "sub/deeper/d.txt") ;;
    *) fail "a command neither for nor find: $command" && continue ;;
  esac
  (cd "$tree" && PATH=$bin:$PATH bash -c "$command" >"$scratch/out-$n" 2>"$scratch/err-$n") ||
    fail "failed: $command: $(cat "$scratch/err-$n")"
  [ ! -s "$scratch/err-$n" ] || fail "standard error of $command: $(cat "$scratch/err-$n")"
  want=""
  for file in "${reached[@]}"; do
    output=${file%.txt}.dnc
    want+="$output"$'\n'
    reference=$scratch/reference
    rm -rf "$reference" && mkdir "$reference" && cp "$tree/$file" "$reference/" &&
      (cd "$reference" && "$encode" "$(basename "$file")" >/dev/null) ||
      fail "the reference run on $file failed"
    cmp -s "$tree/$output" "$reference/$(basename "$output")" ||
      fail "$command: $output does not hold the encoding of $file"
    grep -qxF "Encrypting $file" "$scratch/out-$n" || fail "$command: never encoded $file"
  done
  got=$(cd "$tree" && find . -name '*.dnc' -printf '%P\n' | sort)
  [ "$got" = "$(printf '%s' "$want" | sort)" ] || fail "$command made these outputs:
$got"
done
exit $status
