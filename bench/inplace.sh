#!/usr/bin/env bash
# Times the road in place on a 64 MiB text: another user's output (nobody's) in a folder that
# refuses new files, so that the run makes the whole new text in a copy in TMPDIR first and
# then writes it over the old output; beside it, the usual road (the same text and output,
# replaced by root in a folder it may write). Prints the median and the fastest of N runs of
# each (interleaved; default 20) and the temporary space a run in place takes (the copy: the
# whole encoding). ENCODE_BASELINE=PATH adds another encode binary, in place, for
# before-and-after figures. Needs root and setpriv. Usage: bench/inplace.sh [BUILD_DIR] [N]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-20}
[ "$(id -u)" -eq 0 ] || { echo "needs root (runs as nobody in place)" >&2; exit 1; }
command -v setpriv >/dev/null || { echo "needs setpriv (util-linux)" >&2; exit 1; }
[ -x "$build/encode" ] || { echo "no $build/encode: build first" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
mkdir -m 0777 "$scratch/tmp"
# The binaries, where nobody may run them.
cp "$build/encode" "$scratch/encode"
binaries=("$scratch/encode")
if [ -n "${ENCODE_BASELINE:-}" ]; then
  cp "$ENCODE_BASELINE" "$scratch/baseline"
  binaries+=("$scratch/baseline")
fi
chmod 0755 "${binaries[@]}"

# 64 MiB of words and line feeds, the same every run.
awk 'BEGIN {
  split("the encode of text file group cipher number line and a to", w, " ")
  srand(1); n = 0; out = ""
  while (n < 65536) {
    word = w[int(rand() * 12) + 1] (rand() < 0.1 ? "\n" : " ")
    out = out word; n += length(word)
  }
  s = substr(out, 1, 65536)
  for (i = 0; i < 1024; i++) printf "%s", s
}' > "$scratch/x.txt"
mkdir "$scratch/box" "$scratch/own"
cp "$scratch/x.txt" "$scratch/box/x.txt"
cp "$scratch/x.txt" "$scratch/own/x.txt"
echo "old output" > "$scratch/box/x.dnc"
echo "old output" > "$scratch/own/x.dnc"
chmod 0644 "$scratch/box/x.txt"
chown nobody "$scratch/box" "$scratch/box/x.dnc"
chmod 0555 "$scratch/box"

# Prints the seconds one run takes: $1 the folder, then the command.
timed() {
  local folder=$1 start end
  shift
  start=$(date +%s%N)
  (cd "$folder" && "$@" x.txt 5 > /dev/null) || { echo "a run failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

declare -A times
for ((i = 0; i < runs; i++)); do
  times[replaced]+="$(timed "$scratch/own" "$scratch/encode") "
  for b in "${binaries[@]}"; do
    times[$(basename "$b")]+="$(timed "$scratch/box" env TMPDIR="$scratch/tmp" \
      setpriv --reuid=nobody --regid=nogroup --clear-groups "$b") "
  done
done
summary() {
  tr ' ' '\n' <<< "$2" | grep . | sort -n |
    awk -v name="$1" '{a[NR] = $1} END {
      printf "%-34s median %.3f s, fastest %.3f s (%d runs)\n", name, a[int((NR + 1) / 2)] / 1e6,
        a[1] / 1e6, NR }'
}
summary "replaced (root, its own folder)" "${times[replaced]}"
summary "in place (nobody, copy in TMPDIR)" "${times[encode]}"
[ -n "${ENCODE_BASELINE:-}" ] && summary "in place, baseline" "${times[baseline]}"
echo "input $(stat -c %s "$scratch/x.txt") bytes; the copy in place: $(stat -c %s "$scratch/box/x.dnc") bytes of temporary space"
