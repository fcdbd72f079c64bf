#!/usr/bin/env bash
# Checks .ci/sources, the list the layout and naming checks read, on a scratch repository: a
# tracked source and a new one not yet added are listed; an ignored one, a tracked one
# deleted in the work tree and a file of another kind are not. Exit 77 (skipped) where git
# is not installed.
#   tests/sources.sh LIST (LIST: the path of .ci/sources)
set -uo pipefail
list=${1:?usage: tests/sources.sh LIST}
command -v git >/dev/null || { echo "no git here (apt-get install git)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
repo=$scratch/repo
mkdir -p "$repo/src" "$repo/build"
git init -q "$repo"
echo 'build/' >"$repo/.gitignore"
touch "$repo/src/tracked.cpp" "$repo/src/tracked.h" "$repo/src/deleted.cpp" "$repo/notes.txt"
git -C "$repo" add .gitignore src notes.txt
git -C "$repo" -c user.name=t -c user.email=t@t -c commit.gpgsign=false commit -q -m base
rm "$repo/src/deleted.cpp"
touch "$repo/src/new.cpp" "$repo/src/new.h" "$repo/build/ignored.cpp"
got=$(cd "$repo/src" && "$list" '*.cpp' '*.h' | paste -sd ' ' -)
want="src/new.cpp src/new.h src/tracked.cpp src/tracked.h"
[ "$got" = "$want" ] || { echo "sources: listed \"$got\", expected \"$want\"" >&2; exit 1; }
got=$(cd "$repo" && "$list" | paste -sd ' ' -)
want="src/new.cpp src/tracked.cpp"
[ "$got" = "$want" ] || { echo "sources: by default listed \"$got\", expected \"$want\"" >&2; exit 1; }
