#!/usr/bin/env bash
# Times build/encode on the largest file it accepts (65,526 bytes of text), with and without
# an existing output, side by side with `xxd -p` writing its own file and with a static
# program that does nothing (the floor of process start-up), in a scratch folder; prints
# the ratios and the peak memory. ENCODE_BASELINE=PATH adds another encode binary to the
# same run, for before-and-after figures. Usage: bench/compare.sh [BUILD_DIR] (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
encode="$build/encode"
baseline=${ENCODE_BASELINE:-}
[ -x "$encode" ] || { echo "no $encode: build first" >&2; exit 1; }
for tool in hyperfine xxd /usr/bin/time cc; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (apt-get install hyperfine xxd time gcc)" >&2; exit 1; }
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
cp big.txt new.txt
echo 'int main(void) { return 0; }' | cc -O2 -static -x c -o noop -

"$encode" big.txt > /dev/null
# name | preparation (untimed) | command
# Every run starts from a clean disk (sync): a run that syncs would otherwise pay for the
# writeback, and the freed blocks, of the run before it.
runs=("encode, existing output|sync|$encode big.txt"
      "encode, new output|sh -c 'rm -f new.dnc && sync'|$encode new.txt")
if [ -n "$baseline" ]; then
  runs+=("baseline, existing output|sync|$baseline big.txt"
         "baseline, new output|sh -c 'rm -f new.dnc && sync'|$baseline new.txt")
fi
runs+=("xxd -p, existing output|sync|xxd -p big.txt big.hex"
      "xxd -p, new output|sh -c 'rm -f new.hex && sync'|xxd -p new.txt new.hex"
      "static no-op|sync|./noop")
names=() prepares=() commands=()
for run in "${runs[@]}"; do
  IFS='|' read -r name prepare command <<< "$run"
  names+=(-n "$name") prepares+=(--prepare "$prepare") commands+=("$command")
done
hyperfine -N --warmup 50 --runs "${RUNS:-500}" --export-json times.json --style basic \
  --output=null "${names[@]}" "${prepares[@]}" "${commands[@]}" > hyperfine.log 2>&1

# Peak resident memory of one run, in KiB, as GNU time reports it.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
python3 - "$(peak "$encode" big.txt)" "$(peak xxd -p big.txt big.hex)" <<'PY'
import json, sys
runs = json.load(open("times.json"))["results"]
named = {r["command"]: r for r in runs}
noop = named["static no-op"]
for stat in ("mean", "median"):
    print(f"{stat}:{'ms':>32} {'/ xxd -p':>10} {'/ no-op':>9}")
    for r in runs:
        # Against xxd -p in the same situation: an output to replace, or none.
        xxd = named["xxd -p, " + r["command"].split(", ")[-1]] if ", " in r["command"] else noop
        print(f"  {r['command']:27} {r[stat]*1e3:6.3f} {r[stat]/xxd[stat]:10.2f}"
              f" {r[stat]/noop[stat]:9.2f}")
print(f"peak memory: encode {sys.argv[1]} KiB, xxd -p {sys.argv[2]} KiB")
PY
