#!/usr/bin/env bash
# Checks .ci/commits, the commit-message rule, on a scratch repository: a base commit whose
# own long subject is exempt, then one commit a case on top of it, each case's message
# passing or failing as the rule says; a merge needs its subject alone. Exit 77 (skipped)
# where git is not installed.
#   tests/commits.sh CHECK (CHECK: the path of .ci/commits)
set -uo pipefail
check=${1:?usage: tests/commits.sh CHECK}
command -v git >/dev/null || { echo "no git here (apt-get install git)"; exit 77; }
status=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
repo=$scratch/repo
git init -q "$repo"
g() { git -C "$repo" -c user.name=t -c user.email=t@t -c commit.gpgsign=false "$@"; }
long=$(printf 'x%.0s' $(seq 73))
g commit -q --allow-empty -m "a base whose subject is long, and exempt: $long"
base=$(g rev-parse HEAD)

# case|message (\n for a line break)|expected status of the check
cases=(
  "subject and body|Fix the thing\n\nWhy, and the test.|0"
  "subject of 72 characters|${long:0:72}\n\nWhy.|0"
  "subject of 73 characters|${long}\n\nWhy.|1"
  "no body|Fix the thing|1"
  "no blank line|Fix the thing\nWhy, and the test.|1"
  "a body of blank lines only|Fix the thing\n\n \n|1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name message want <<<"$row"
  g reset -q --hard "$base"
  printf '%b' "$message" >"$scratch/message"
  g commit -q --allow-empty --cleanup=verbatim -F "$scratch/message"
  "$check" "$base" "$repo" >"$scratch/out" 2>&1
  got=$?
  [ "$got" = "$want" ] || {
    echo "commits: $name: status $got, expected $want: $(cat "$scratch/out")" >&2
    status=1
  }
done

# A merge needs no body, but its subject is held to the limit; the commits it brings are
# checked one by one.
for row in "Merge branch 'side'|0" "Merge $long|1"; do
  IFS='|' read -r subject want <<<"$row"
  g reset -q --hard "$base"
  g checkout -q -b side
  g commit -q --allow-empty -m "On the side" -m "Why, and the test."
  g checkout -q -
  g commit -q --allow-empty -m "On the trunk" -m "Why, and the test."
  g merge -q --no-ff --no-edit -m "$subject" side
  g branch -q -D side
  "$check" "$base" "$repo" >"$scratch/out" 2>&1
  got=$?
  [ "$got" = "$want" ] || {
    echo "commits: merge '${subject:0:20}...': status $got, expected $want: $(cat "$scratch/out")" >&2
    status=1
  }
done

# A commit that .ci/commits-exempt names passes though it breaks the rule; one beside it that
# the list does not name still fails.
g reset -q --hard "$base"
g commit -q --allow-empty -m "No body, and exempt"
exempted=$(g rev-parse HEAD)
mkdir -p "$repo/.ci"
printf '# the list\n%s\n' "$exempted" >"$repo/.ci/commits-exempt"
"$check" "$base" "$repo" >"$scratch/out" 2>&1 ||
  { echo "commits: an exempt commit failed: $(cat "$scratch/out")" >&2; status=1; }
g commit -q --allow-empty -m "No body, not exempt"
"$check" "$base" "$repo" >"$scratch/out" 2>&1 &&
  { echo "commits: a commit the list does not name passed" >&2; status=1; }
rm -r "$repo/.ci"

# A base outside the history is refused, never taken as "nothing to check".
"$check" 0123456789abcdef0123456789abcdef01234567 "$repo" >/dev/null 2>&1 &&
  { echo "commits: an unknown base passed" >&2; status=1; }
exit $status
