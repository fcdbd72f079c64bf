#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, starting from the seeds in fuzz/corpus/<name>/.
# New inputs go to BUILD_DIR/corpus/<name>/, crashes to BUILD_DIR/crashes/.
# Usage: fuzz/run.sh SECONDS [BUILD_DIR] (default: build-fuzz, configured with
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DENCODE_FUZZ=ON -DENCODE_TESTS=OFF)
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [BUILD_DIR]}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$here/build-fuzz}" && pwd)
status=0
mkdir -p "$build/fuzz-logs"
for target in "$build"/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  name=${name#fuzz_}
  mkdir -p "$build/corpus/$name" "$build/crashes"
  echo "== fuzz_$name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crashes/$name-" "$build/corpus/$name" "$here/fuzz/corpus/$name" \
      > "$build/fuzz-logs/$name.log" 2>&1; then
    echo "fuzz_$name FAILED:"
    tail -n 40 "$build/fuzz-logs/$name.log"
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/fuzz-logs/$name.log" || true
done
exit $status
