#!/usr/bin/env bash
# Times build/encode on the largest file it accepts (65,526 bytes of text), with and without
# an existing output, side by side with `xxd -p` writing its own file, with a static
# program that does nothing (the floor of process start-up) and with build/durablefloor
# (the floor of any durable run: read, write as many bytes, sync, rename, sync the folder),
# in a scratch folder; prints the ratios and the peak memory. ENCODE_BASELINE=PATH adds
# another encode binary to the same run, for before-and-after figures.
# With --large, times instead a streamed run on a text of 256 MiB, new and replacing an
# output of the same size, against base64, basenc --base16 and xxd -p, each followed by a
# sync of its output, against build/writefloor writing as many bytes as encode does, and
# against the durable floor, new and replacing; every run starts from a synced disk, a new
# output's old file removed first. Usage: bench/compare.sh [--large] [BUILD_DIR]
# (default: build).
set -euo pipefail
large=
if [ "${1:-}" = --large ]; then large=1; shift; fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
encode="$build/encode"
durable="$build/durablefloor"
baseline=${ENCODE_BASELINE:-}
[ -x "$encode" ] || { echo "no $encode: build first" >&2; exit 1; }
for tool in hyperfine xxd /usr/bin/time cc; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (apt-get install hyperfine xxd time gcc)" >&2; exit 1; }
done

# Times the runs, each "name|preparation (untimed)|command" (no other "|" in them), with
# hyperfine and the options given, into times.json.
timeruns() {
  local names=() prepares=() commands=() run name prepare command
  for run in "${runs[@]}"; do
    IFS='|' read -r name prepare command <<< "$run"
    names+=(-n "$name") prepares+=(--prepare "$prepare") commands+=("$command")
  done
  hyperfine "$@" --export-json times.json --style basic "${names[@]}" "${prepares[@]}" \
    "${commands[@]}" > hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

"$here/bench/sample.sh" > big.txt
[ "$(wc -c < big.txt)" -eq 65526 ] || { echo "sample is not 65,526 bytes" >&2; exit 1; }
cp big.txt new.txt
if [ -n "$large" ]; then
  floor="$build/writefloor"
  [ -x "$floor" ] && [ -x "$durable" ] ||
    { echo "no $floor or $durable: configure with -DENCODE_BENCH=ON and build" >&2; exit 1; }
  command -v basenc >/dev/null || { echo "needs basenc (coreutils 8.31 or later)" >&2; exit 1; }
  # 256 MiB: the sample, doubled until it is large enough, then cut.
  cp big.txt large.txt
  while [ "$(wc -c < large.txt)" -lt 268435456 ]; do cat large.txt large.txt > twice.txt; mv twice.txt large.txt; done
  head -c 268435456 large.txt > cut.txt && mv cut.txt large.txt
  # The floor writes as many bytes as encode's output has; until encode streams, as many as
  # 4096 copies of the sample's encoding (a close estimate).
  runs=() streams=
  if "$encode" large.txt > /dev/null && [ -s large.dnc ]; then
    streams=1
    bytes=$(wc -c < large.dnc)
    runs+=("encode, new|rm -f large.dnc; sync|$encode large.txt > /dev/null && sync large.dnc"
           "encode, replacing|if [ ! -e large.dnc ]; then $encode large.txt > /dev/null; fi; sync|$encode large.txt > /dev/null && sync large.dnc")
  else
    echo "encode does not take large.txt: left out, and the floor's size estimated" >&2
    "$encode" big.txt > /dev/null
    bytes=$(( $(wc -c < big.dnc) * 4096 ))
  fi
  # base64 and basenc write over an existing output in place (the shell cuts it).
  runs+=("base64, new|rm -f large.b64; sync|base64 large.txt > large.b64 && sync large.b64"
        "base64, replacing|if [ ! -e large.b64 ]; then base64 large.txt > large.b64; fi; sync|base64 large.txt > large.b64 && sync large.b64"
        "basenc --base16, new|rm -f large.b16; sync|basenc --base16 large.txt > large.b16 && sync large.b16"
        "basenc --base16, replacing|if [ ! -e large.b16 ]; then basenc --base16 large.txt > large.b16; fi; sync|basenc --base16 large.txt > large.b16 && sync large.b16"
        "xxd -p, new|rm -f large.hex; sync|xxd -p large.txt large.hex && sync large.hex"
        "write floor|rm -f large.floor; sync|$floor large.floor $bytes"
        "durable floor, new|rm -f large.durable; sync|$durable large.txt large.durable $bytes"
        "durable floor, replacing|if [ ! -e large.durable ]; then $durable large.txt large.durable $bytes; fi; sync|$durable large.txt large.durable $bytes")
  timeruns --warmup 1 --runs "${RUNS:-10}"
  rm -f large.dnc large.b64 large.b16 large.hex large.floor large.durable && sync
  memory=
  [ -z "$streams" ] || memory=$(/usr/bin/time -f %M "$encode" large.txt 2>&1 >/dev/null | tail -n 1)
  python3 - "$memory" "$bytes" <<'PY'
import json, sys
runs = json.load(open("times.json"))["results"]
named = {r["command"]: r for r in runs}
floor = named["write floor"]
print(f"256 MiB of text, {int(sys.argv[2]):,} bytes written by encode and the floors")
for stat in ("mean", "median", "min"):
    print(f"{stat + ':':28} {'s':>6} {'/ write floor':>14} {'/ durable floor':>16}")
    for r in runs:
        # Against the durable floor in the same situation: a new output, or one to replace.
        case = r["command"].split(", ")[-1]
        durable = named["durable floor, " + case] if case in ("new", "replacing") else None
        against = f"{r[stat]/durable[stat]:16.2f}" if durable else ""
        print(f"  {r['command']:26} {r[stat]:6.3f} {r[stat]/floor[stat]:14.2f} {against}")
if sys.argv[1]:
    print(f"peak memory: encode {sys.argv[1]} KiB")
PY
  exit 0
fi
echo 'int main(void) { return 0; }' | cc -O2 -static -x c -o noop -

"$encode" big.txt > /dev/null
bytes=$(wc -c < big.dnc)
[ -x "$durable" ] || { echo "no $durable: configure with -DENCODE_BENCH=ON and build" >&2; exit 1; }
"$durable" big.txt big.floor "$bytes"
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
      "durable floor, existing output|sync|$durable big.txt big.floor $bytes"
      "durable floor, new output|sh -c 'rm -f new.floor && sync'|$durable new.txt new.floor $bytes"
      "static no-op|sync|./noop")
timeruns -N --warmup 50 --runs "${RUNS:-500}" --output=null

# Peak resident memory of one run, in KiB, as GNU time reports it.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
python3 - "$(peak "$encode" big.txt)" "$(peak xxd -p big.txt big.hex)" <<'PY'
import json, sys
runs = json.load(open("times.json"))["results"]
named = {r["command"]: r for r in runs}
noop = named["static no-op"]
for stat in ("mean", "median"):
    print(f"{stat}:{'ms':>36} {'/ xxd -p':>10} {'/ no-op':>9} {'/ durable floor':>16}")
    for r in runs:
        # Against xxd -p and the durable floor in the same situation: an output to replace,
        # or none.
        case = r["command"].split(", ")[-1]
        xxd = named["xxd -p, " + case] if ", " in r["command"] else noop
        durable = named["durable floor, " + case] if ", " in r["command"] else noop
        print(f"  {r['command']:31} {r[stat]*1e3:6.3f} {r[stat]/xxd[stat]:10.2f}"
              f" {r[stat]/noop[stat]:9.2f} {r[stat]/durable[stat]:16.2f}")
print(f"peak memory: encode {sys.argv[1]} KiB, xxd -p {sys.argv[2]} KiB")
PY
