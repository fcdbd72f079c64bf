#!/usr/bin/env bash
# Runs the suite of a build folder and then lists every test it skipped, with the reason
# the test gave: a GoogleTest case its GTEST_SKIP message, a script that exits 77 its last
# line of output. Fails when the folder holds no test: a build without GoogleTest has none.
# Usage: tests/check.sh BUILD [CTEST ARGUMENTS...], e.g. -j 8, or -C long -L long for the
# long tests.
set -uo pipefail
build=${1:?usage: tests/check.sh BUILD [CTEST ARGUMENTS...]}
shift
log=$build/Testing/Temporary/LastTest.log
rm -f "$log"  # an earlier run's log would report its skips as this run's
summary=$(mktemp) || exit 1
trap 'rm -f "$summary"' EXIT
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error "$@" | tee "$summary"
status=${PIPESTATUS[0]}
if [ ! -f "$build/tests/CTestTestfile.cmake" ]; then
  echo "tests/check.sh: $build has no tests: install GoogleTest (apt-get install libgtest-dev)," \
    "then configure and build again" >&2
  exit 1
fi
# ctest names its skipped tests at its end ("N - NAME (Skipped)"); their reasons are in the
# log of the run, where a skipped script reads as passed.
echo "== skipped tests in $build, with their reasons"
[ -f "$log" ] && awk '
  FNR == NR {
    if ($0 ~ /^The following tests did not run:/) listing = 1
    else if (listing && $0 ~ / \(Skipped\)$/) {
      name = $0; sub(/^[ \t]*[0-9]+ - /, "", name); sub(/ \(Skipped\)$/, "", name)
      skipped[name] = 1
    } else if (listing && $0 !~ /^[ \t]/) listing = 0
    next
  }
  /^[0-9]+\/[0-9]+ Test: / {
    name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/  # GetParam\(\).*/, "", name)
    on = 0; reason = ""; last = ""; found = 0
  }
  /^<end of output>$/ {
    if (name in skipped) print "  " name ": " (found ? reason : last)
    delete skipped[name]
    on = 0
    next
  }
  /: Skipped$/ { on = 1; found = 1; reason = ""; next }
  on && /^\[  SKIPPED \]/ { on = 0; next }
  on && /^Google Test trace:/ { on = 2 }
  on == 1 { reason = reason (reason == "" ? "" : " ") $0 }
  NF { last = $0 }
  END { for (n in skipped) print "  " n ": (no output)" }
' "$summary" "$log" | grep . || echo "  none"
exit "$status"
