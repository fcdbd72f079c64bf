#!/usr/bin/env bash
# Checks the man page as a reader meets it: rendered by man at 80 columns, it draws no warning
# from the formatter, no line is wider than 80 columns, no placeholder is left, and no macro
# glues a sentence to the next word (".BR X )." with more words after it renders "X).Next");
# its header names the project's version and the date of the newest changelog entry, and the
# --version example shows that version. Exit 77 (skipped) where man is not installed.
#   tests/manpage.sh PAGE VERSION CHANGELOG
set -uo pipefail
page=${1:?usage: tests/manpage.sh PAGE VERSION CHANGELOG}
version=${2:?usage: tests/manpage.sh PAGE VERSION CHANGELOG}
changelog=${3:?usage: tests/manpage.sh PAGE VERSION CHANGELOG}
command -v man >/dev/null || { echo "no man here (apt-get install man-db)"; exit 77; }
status=0
fail() {
  echo "manpage: $*" >&2
  status=1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$scratch/page" 2>"$scratch/warnings" ||
  fail "man failed on $page"
[ ! -s "$scratch/warnings" ] || fail "warnings: $(cat "$scratch/warnings")"
wide=$(LC_ALL=C.UTF-8 awk 'length > 80 { print NR ": " $0 }' "$scratch/page")
[ -z "$wide" ] || fail "wider than 80 columns: $wide"
placeholders=$(grep -n '@[A-Z_]*@' "$scratch/page")
[ -z "$placeholders" ] || fail "placeholders left: $placeholders"
glued=$(grep -nE '[[:alpha:])][.;,:][[:upper:]][[:lower:]]|\)[.;,:][[:alpha:]]' "$scratch/page")
[ -z "$glued" ] || fail "a sentence glued to the next word: $glued"

header=$(head -n 1 "$page")
[[ $header == ".TH ENCODE 1 "*" \"encode $version\" "* ]] ||
  fail "the header does not name version $version: $header"
trailer=$(grep -m 1 '^ -- .*>  ' "$changelog" | sed 's/^ -- .*>  //')
newest=$(LC_ALL=C date -u -d "$trailer" +%F) || fail "no date in the changelog: $trailer"
read -r _ _ _ date _ <<<"$header"
[ "$date" = "$newest" ] || fail "the header's date $date is not the changelog's $newest"
grep -qx " *encode $version" "$scratch/page" || fail "the --version example does not show $version"
exit $status
