#!/usr/bin/env bash
# Runs the suite of a build folder and then lists every test it skipped, with the reason
# the test gave. Fails when the folder holds no test: a build without GoogleTest has none.
# Usage: tests/check.sh BUILD [CTEST ARGUMENTS...], e.g. -j 8, or -C long -L long for the
# long tests.
set -uo pipefail
build=${1:?usage: tests/check.sh BUILD [CTEST ARGUMENTS...]}
shift
log=$build/Testing/Temporary/LastTest.log
rm -f "$log"  # an earlier run's log would report its skips as this run's
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error "$@" || status=$?
if [ ! -f "$build/tests/CTestTestfile.cmake" ]; then
  echo "tests/check.sh: $build has no tests: install GoogleTest (apt-get install libgtest-dev)," \
    "then configure and build again" >&2
  exit 1
fi
# ctest shows a skipped test as "Skipped" alone; its reason is in the log of the run.
echo "== skipped tests in $build, with their reasons"
[ -f "$log" ] && awk '
  /^[0-9]+\/[0-9]+ Test: / {
    name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/  # GetParam\(\).*/, "", name)
  }
  /: Skipped$/ { on = 1; reason = ""; next }
  on && /^\[  SKIPPED \]/ { print "  " name ": " reason; on = 0; next }
  on && /^Google Test trace:/ { on = 2 }
  on == 1 { reason = reason (reason == "" ? "" : " ") $0 }
' "$log" | grep . || echo "  none"
exit "$status"
