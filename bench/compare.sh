#!/usr/bin/env bash
# Times build/encode against `xxd -p` on the largest file encode accepts (65,526 bytes of
# text), side by side with hyperfine, in a scratch folder; prints the ratio and each peak
# memory. Usage: bench/compare.sh [BUILD_DIR] (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
encode="$build/encode"
[ -x "$encode" ] || { echo "no $encode: build first" >&2; exit 1; }
for tool in hyperfine xxd /usr/bin/time; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (apt-get install hyperfine xxd time)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# 65,526 bytes of words and line feeds, the same every run.
awk 'BEGIN {
  split("the encode of text file group cipher number line and a to", w, " ")
  srand(1); n = 0; out = ""
  while (n < 65526) {
    word = w[int(rand() * 12) + 1] (rand() < 0.1 ? "\n" : " ")
    out = out word; n += length(word)
  }
  printf "%s", substr(out, 1, 65526)
}' > big.txt
[ "$(wc -c < big.txt)" -eq 65526 ] || { echo "sample is not 65,526 bytes" >&2; exit 1; }

"$encode" big.txt > /dev/null
hyperfine -N --warmup 50 --runs "${RUNS:-500}" --export-json times.json \
  "$encode big.txt" "xxd -p big.txt" "xxd -p big.txt big.hex"

# Peak resident memory of one run, in KiB, as GNU time reports it.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
python3 - "$(peak "$encode" big.txt)" "$(peak xxd -p big.txt)" <<'PY'
import json, sys
runs = json.load(open("times.json"))["results"]
for stat in ("mean", "median"):
    enc, xxd, xxdfile = (r[stat] for r in runs)
    print(f"{stat}: encode {enc*1e3:.2f} ms, xxd -p {xxd*1e3:.2f} ms, xxd -p to a file "
          f"{xxdfile*1e3:.2f} ms; ratio encode / xxd -p {enc/xxd:.2f} "
          f"(against xxd -p writing a file: {enc/xxdfile:.2f})")
print(f"peak memory: encode {sys.argv[1]} KiB, xxd -p {sys.argv[2]} KiB")
PY
