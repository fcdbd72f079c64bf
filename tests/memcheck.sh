#!/usr/bin/env bash
# Runs encode under valgrind memcheck on one of the failure cases (failurecases.h, made by
# the failurecase tool) in a scratch folder: the status must be the case's, with no memory
# error and no leak. Usage: memcheck.sh ENCODE FAILURECASE CASE
set -euo pipefail
encode=$1
failurecase=$2
case=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir work
made=()
mapfile -d '' made < <("$failurecase" make "$case" work)
[ ${#made[@]} -gt 0 ] || { echo "memcheck $case: the case was not made"; exit 1; }
want=${made[0]}
args=("${made[@]:1}")
status=0
(cd work && valgrind -q --log-file=../valgrind.log --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=all --errors-for-leak-kinds=all "$encode" "${args[@]}" >/dev/null 2>&1) ||
  status=$?
if [ -s valgrind.log ] || [ "$status" -ne "$want" ]; then
  echo "memcheck $case: status $status (want $want)"
  cat valgrind.log
  exit 1
fi
echo "memcheck $case: clean, status $status"
