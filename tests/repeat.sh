#!/usr/bin/env bash
# Runs the README's test command N times in a row and prints how many runs failed. With
# --busy, each run is held to two CPUs (taskset -c 0,1) while a parallel build of the project
# in a scratch folder, pinned to the same two, competes for them: a suite that depends on the
# machine's speed fails there. Usage:
#   tests/repeat.sh [-n N] [--busy] [--load-jobs J] BUILD [CTEST ARGUMENTS...]
# N defaults to 20, J (the load build's jobs) to the number of CPUs; a failed run's output is
# kept in the scratch folder named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=20 busy=0 jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    --busy) busy=1; shift ;;
    --load-jobs) jobs=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:?usage: tests/repeat.sh [-n N] [--busy] [--load-jobs J] BUILD [CTEST ARGUMENTS...]}
shift
scratch=$(mktemp -d /tmp/encode-repeat-XXXXXX)
pin=()
load=
stopload() { [ -z "$load" ] || kill -- "-$load" 2>/dev/null || true; }
trap stopload EXIT
if [ "$busy" = 1 ]; then
  pin=(taskset -c 0,1)
  cmake -S . -B "$scratch/load" -DENCODE_TESTS=ON >/dev/null
  setsid bash -c "while :; do taskset -c 0,1 cmake --build '$scratch/load' -j $jobs; \
    cmake --build '$scratch/load' --target clean; done" >/dev/null 2>&1 &
  load=$!
fi
failed=0
for i in $(seq "$runs"); do
  out=$scratch/run-$i.log
  if cmake -S . -B "$build" >"$out" 2>&1 && cmake --build "$build" -j >>"$out" 2>&1 &&
    "${pin[@]}" tests/check.sh "$build" "$@" >>"$out" 2>&1; then
    rm -f "$out"
    echo "run $i: passed"
  else
    failed=$((failed + 1))
    echo "run $i: FAILED ($out):"
    grep -E '^\s+[0-9]+ - ' "$out" || tail -5 "$out"
  fi
done
echo "$failed failures / $runs runs$([ "$busy" = 1 ] && echo ", on two CPUs under load")"
[ "$failed" = 0 ] && rm -rf "$scratch"
[ "$failed" = 0 ]
