#!/usr/bin/env bash
# The skip reasons a user who is not root reads: the tests below, which mount or act as
# another user, are run as nobody; each must skip, and its reason must say that it needs root
# (not that a namespace or a program is missing: a user may make a namespace of its own, and
# mkfs.ext4 and fsfreeze are in /sbin, off a user's PATH), or, in a sanitized build, that the
# sanitizers rule it out first. Run as root; status 77 (a skip)
# elsewhere, or where nobody cannot reach the test binaries.
# Usage: tests/skipreasons.sh BUILD/tests
set -uo pipefail
tests=$(cd "${1:?usage: tests/skipreasons.sh BUILD/tests}" && pwd) || exit 1
[ "$(id -u)" = 0 ] || { echo "needs root: only root may run a suite as another user"; exit 77; }
setpriv=$(command -v setpriv) || { echo "no setpriv here"; exit 77; }
as=("$setpriv" --reuid=nobody --regid=nogroup --clear-groups env PATH=/usr/local/bin:/usr/bin:/bin)
"${as[@]}" test -x "$tests/faults_test" || { echo "nobody cannot reach $tests"; exit 77; }

status=0
# check BINARY FILTER: every test the filter picks skips, saying that it needs root.
check() {
  local log
  log=$(cd / && "${as[@]}" "$tests/$1" --gtest_filter="$2" 2>&1)
  # The reason is the line after "FILE:LINE: Skipped".
  local report
  report=$(awk '
    /^\[ RUN      \] / { name = $4; ran[name] = 1 }
    /: Skipped$/ { getline reason; skipped[name] = reason }
    END {
      for (n in ran) {
        if (!(n in skipped)) print "not skipped: " n
        else if (skipped[n] !~ /^needs root: only root may |^the sanitizers /) print n ": " skipped[n]
        else count++
      }
      if (count == 0) print "nothing skipped"
    }' <<<"$log")
  if [ -n "$report" ]; then
    echo "$1 --gtest_filter=$2 as nobody:"
    echo "$report" | sed 's/^/  /'
    status=1
  fi
}

check leftovers_test '*_bindfs'
check view_test '*/Views.*'
check identity_test '*'
check inplace_test '*a_full_disk*:*a_full_ext4_disk:*the_temporary_folder_full'
check inplace_faults_test '*DiskFullDuringTheCopy*:*FullTemporaryFolderIsNamed'
check faults_test 'Faults.FrozenImageShowsTheOldOutputWhole:*ChangedBehindAView*:*KilledRuns*tmpfs*:*KilledRuns*xfs*:*KilledRuns*btrfs*:*bindmount*:*fulltmpfs*:*noproc_*:*same_fuse*'
[ "$status" = 0 ] && echo "skipreasons: each test that needs root says so, as nobody"
exit "$status"
