#!/usr/bin/env bash
# The skip reasons a user who is not root reads. Every GoogleTest case of the build (each
# binary's own list, so that no list here goes stale) runs as nobody, one process a case, and
# each skip's reason must name its true blocker:
# - root, in one wording: "needs root: only root may ...";
# - never root, nor a missing namespace, for what a user does in a user namespace of its own
#   (a tmpfs, a bind mount, a hidden /proc), where nobody may make one here;
# - or the sanitizers, a program or a kernel feature this machine lacks.
# Run as root; status 77 (a skip) elsewhere, or where nobody cannot reach the test binaries.
# Usage: tests/skipreasons.sh BUILD/tests
#        tests/skipreasons.sh --judge FILE   (judges the skips that tests/check.sh listed in
#                                             FILE, for a suite run by a user)
set -uo pipefail

# Whether nobody (or this user, with --judge) may make a user namespace with mounts here.
usermounts() { "$@" unshare --user --map-current-user --mount true 2>/dev/null; }

# judge: reads "NAME: REASON" lines; prints each whose reason names a wrong blocker.
judge() {
  awk -v userns="$1" '
    {
      name = $0; sub(/: .*/, "", name); reason = substr($0, length(name) + 3)
      wrong = ""
      if (reason ~ /root/ && reason !~ /^needs root: only root may /)
        wrong = "root named in another wording"
      else if (reason ~ /^needs root: only root may (mount a filesystem|hide \/proc|mount a tmpfs|bind)/)
        wrong = "root named for what a user namespace allows"
      else if (userns && reason ~ /no (user|mount) namespace|no tmpfs mount here|no bind mount here/)
        wrong = "a namespace named missing where a user may make one"
      if (wrong != "") print "  " name ": " reason "  <- " wrong
    }'
}

if [ "${1:-}" = --judge ]; then
  file=${2:?usage: tests/skipreasons.sh --judge FILE}
  userns=0
  usermounts env && userns=1
  # The lines after "== skipped tests in BUILD, with their reasons", each "  NAME: REASON".
  wrong=$(awk '/^== skipped tests in /{on = 1; next} on && /^  / {sub(/^  /, ""); print}' \
    "$file" | grep -v '^none$' | judge "$userns")
  if [ -n "$wrong" ]; then
    echo "skipreasons: skips whose reason names the wrong blocker:"
    echo "$wrong"
    exit 1
  fi
  echo "skipreasons: every skip in $file names its true blocker"
  exit 0
fi

tests=$(cd "${1:?usage: tests/skipreasons.sh BUILD/tests}" && pwd) || exit 1
[ "$(id -u)" = 0 ] || { echo "needs root: only root may run a suite as another user"; exit 77; }
setpriv=$(command -v setpriv) || { echo "no setpriv here"; exit 77; }
as=("$setpriv" --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all
  env HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin)
binaries=()
for b in "$tests"/*_test; do [ -x "$b" ] && binaries+=("$b"); done
[ ${#binaries[@]} -gt 0 ] || { echo "no test binaries in $tests"; exit 1; }
"${as[@]}" test -x "${binaries[0]}" || { echo "nobody cannot reach $tests"; exit 77; }
userns=0
usermounts "${as[@]}" && userns=1

# Every case, "BINARY CASE" a line, as each binary lists them; the long ones are left out.
list() {
  local b
  for b in "${binaries[@]}"; do
    "$b" --gtest_list_tests --gtest_filter=-Long* | awk -v b="$b" '
      /^[^ ]/ { suite = $1; next }
      /^  / { print b " " suite $1 }'
  done
}
export setpriv
# One case as nobody, from /: "NAME: REASON" when it skipped.
runone() {
  local out
  out=$(cd / && "$setpriv" --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
    env HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin "$1" --gtest_filter="$2" 2>&1)
  awk -v name="$2" '
    /: Skipped$/ { on = 1; reason = ""; next }
    on && (/^\[  SKIPPED \]/ || /^Google Test trace:/) { print name ": " reason; exit }
    on { reason = reason (reason == "" ? "" : " ") $0 }' <<<"$out"
}
export -f runone
skips=$(list | xargs -P "$(nproc)" -L 1 bash -c 'runone "$1" "$2"' runone)
count=$(grep -c . <<<"$skips")
[ -n "${SKIPREASONS_SHOW:-}" ] && echo "$skips"
wrong=$(judge "$userns" <<<"$skips")
if [ -n "$wrong" ]; then
  echo "skipreasons: as nobody, skips whose reason names the wrong blocker:"
  echo "$wrong"
  exit 1
fi
echo "skipreasons: as nobody, each of the $count skips names its true blocker"
