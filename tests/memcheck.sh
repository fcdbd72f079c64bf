#!/usr/bin/env bash
# Runs encode under valgrind memcheck on one case in a scratch folder: the status must be the
# expected one, with no memory error and no leak. Usage: memcheck.sh ENCODE CASE
set -euo pipefail
encode=$1
case=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
printf 'hello,\nworld\n' > a.txt
want=1
case $case in
  normal) args=(a.txt 42); want=0 ;;
  largest) head -c 65526 /dev/zero | tr '\0' 'x' > big.txt; args=(big.txt); want=0 ;;
  usage) args=() ;;
  missing) args=(absent.txt) ;;
  folder) mkdir folder; args=(folder) ;;
  streamed) head -c 3000000 /dev/zero | tr '\0' 'x' > big.txt; args=(big.txt); want=0 ;;
  streamednul) { head -c 2000000 /dev/zero | tr '\0' 'x'; printf '\0'; } > big.txt; args=(big.txt) ;;
  nul) printf 'a\0b\n' > nul.txt; args=(nul.txt) ;;
  samefile) cp a.txt x.dnc; args=(x.dnc) ;;
  fulldisk) ln -s /dev/full a.dnc; args=(a.txt) ;;
  outputfolder) mkdir a.dnc; args=(a.txt) ;;
  longpath) args=("$(head -c 70000 /dev/zero | tr '\0' 'p').txt") ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
status=0
valgrind -q --log-file=valgrind.log --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=all --errors-for-leak-kinds=all "$encode" "${args[@]}" >/dev/null 2>&1 ||
  status=$?
if [ -s valgrind.log ] || [ "$status" -ne "$want" ]; then
  echo "memcheck $case: status $status (want $want)"
  cat valgrind.log
  exit 1
fi
echo "memcheck $case: clean, status $status"
