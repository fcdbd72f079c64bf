#!/usr/bin/env bash
# Prints the peak resident memory of BUILD/encode, in KiB as GNU time reports it (%M), the
# least and the most of 5 runs a case: the largest file held whole (65,526 bytes, the sample
# of bench/sample.sh) with a new output and replacing one, and streamed texts of 5 MB and
# 256 MiB (the sample repeated) with a new output; then xxd -p on the largest held file,
# when it is installed. The first line names the commit measured (with "-dirty" when the
# working tree differs from it). Usage: bench/peakmemory.sh [BUILD_DIR] (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
encode="$build/encode"
[ -x "$encode" ] || { echo "no $encode: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

commit=$(git -C "$here" rev-parse --short HEAD)
git -C "$here" diff --quiet HEAD -- || commit="$commit-dirty"
echo "commit $commit, $encode"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$here/bench/sample.sh" > held.txt
# The sample doubled until it reaches the size, then cut to it.
sized() {
  cp held.txt "$2"
  while [ "$(wc -c < "$2")" -lt "$1" ]; do cat "$2" "$2" > twice.txt && mv twice.txt "$2"; done
  head -c "$1" "$2" > cut.txt && mv cut.txt "$2"
}
sized 5000000 five.txt
sized 268435456 large.txt

# The least and the most of 5 runs of a command, each run after its preparation (untimed).
peak() {
  local prepare=$1 least= most= kib
  shift
  for _ in 1 2 3 4 5; do
    eval "$prepare"
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    [ -n "$least" ] && [ "$least" -le "$kib" ] || least=$kib
    [ -n "$most" ] && [ "$most" -ge "$kib" ] || most=$kib
  done
  echo "$least $most"
}

printf '%-42s %7s %7s\n' "peak resident memory, KiB, of 5 runs:" least most
report() { printf '  %-40s %7s %7s\n' "$1" $2; }
report "encode, 65,526 bytes, new output" "$(peak 'rm -f held.dnc' "$encode" held.txt)"
report "encode, 65,526 bytes, existing output" "$(peak ':' "$encode" held.txt)"
report "encode, 5 MB streamed, new output" "$(peak 'rm -f five.dnc' "$encode" five.txt)"
report "encode, 256 MiB streamed, new output" "$(peak 'rm -f large.dnc' "$encode" large.txt)"
if command -v xxd >/dev/null; then
  report "xxd -p, 65,526 bytes" "$(peak 'rm -f held.hex' xxd -p held.txt held.hex)"
fi
