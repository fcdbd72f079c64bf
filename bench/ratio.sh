#!/usr/bin/env bash
# Prints one of the four ratios of the tool against its floor, each measured side by side
# with that floor in the same run: rounds that change which command goes first, every run
# from a synced disk, the median of the rounds' paired ratios (and each side's median).
#   new        256 MiB of text to a new output, wall time, against build/durablefloor
#              writing as many bytes to a new file (ROUNDS, default 9)
#   replacing  the same over an existing output of that size, against the floor replacing
#              one (ROUNDS, default 9)
#   small      the largest held text (65,526 bytes), replacing its output and to a new one:
#              the whole process's CPU time (user and system), its wall time and its minor
#              page faults, against the floor in the same case (ROUNDS, default 300)
#   memory     svcencode on the largest held text in memory, through the fastest kernel,
#              against the snprintf("%x ") yardstick of encode_bench, in PROCESSES (default
#              11) runs of encode_bench, each its own ratio (the yardstick's speed differs from
#              one process to the next), and the parts of a call in the same processes
# new and replacing also print the tool against the floor that reserves the output's size
# first (durablefloor ... reserve, fallocate), the floor a careful tool could reach.
# Every binary timed, the floors and ENCODE_BASELINE's included, is first copied into the
# scratch folder, all at the same moment: a binary just written by the linker runs slower
# than a copy of it, so binaries of different ages do not compare. Before each large timed
# run (the floors' too), build/warmmemory touches and gives back 4 GiB (WARM_MIB): this
# virtual machine hands free pages back to its host, and a run that takes such pages for its
# page cache pays the host's faults, at random, in its own system time.
# ENCODE_BASELINE=PATH adds another encode binary to the same rounds of new, replacing and
# small (before-and-after figures: it against the floor, and encode against it). Run it on
# quiet CPUs, e.g. taskset -c 12-14 bench/ratio.sh new. Needs a build configured with
# -DENCODE_BENCH=ON. Usage: bench/ratio.sh new|replacing|small|memory [BUILD_DIR]
# (default: build).
set -euo pipefail
what=${1:?usage: bench/ratio.sh new|replacing|small|memory [BUILD_DIR]}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$here/build}" && pwd)
for tool in "$build/encode" "$build/durablefloor" "$build/encode_bench" "$build/warmmemory"; do
  [ -x "$tool" ] || { echo "no $tool: configure with -DENCODE_BENCH=ON and build" >&2; exit 1; }
done
case "$what" in new | replacing | small | memory) ;; *)
  echo "usage: bench/ratio.sh new|replacing|small|memory [BUILD_DIR]" >&2; exit 2 ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$here/bench/sample.sh" > small.txt
[ "$(wc -c < small.txt)" -eq 65526 ] || { echo "sample is not 65,526 bytes" >&2; exit 1; }
if [ "$what" = new ] || [ "$what" = replacing ]; then
  # 256 MiB: the sample, doubled until it is large enough, then cut.
  cp small.txt large.txt
  while [ "$(wc -c < large.txt)" -lt 268435456 ]; do
    cat large.txt large.txt > twice.txt && mv twice.txt large.txt
  done
  head -c 268435456 large.txt > cut.txt && mv cut.txt large.txt
fi

python3 - "$what" "$build" "${ROUNDS:-}" "${PROCESSES:-11}" "${ENCODE_BASELINE:-}" \
  "${WARM_MIB:-4096}" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time

what, build, rounds, processes, baseline, warmmib = sys.argv[1:7]
processes = int(processes)
warm = os.path.join(build, "warmmemory")
# The copies, made one after the other before anything is timed.
os.mkdir("bin")
copies = {}
for name, source in (("encode", os.path.join(build, "encode")),
                     ("durablefloor", os.path.join(build, "durablefloor")),
                     ("encode_bench", os.path.join(build, "encode_bench")),
                     ("baseline", baseline)):
    if source:
        copies[name] = os.path.abspath(os.path.join("bin", name))
        shutil.copy(source, copies[name])
encode, floor, bench = copies["encode"], copies["durablefloor"], copies["encode_bench"]
baseline = copies.get("baseline", "")
large = what in ("new", "replacing")

def run(argv):
    """Wall seconds, CPU seconds (user and system) and minor page faults of one run of
    argv."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: status {status}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_minflt

def paired(cases, count):
    """cases: name -> (prepare, argv) for the tool and its floor; count rounds, each in
    another order (the commands rotated, then reversed), so that none always runs after the
    same one; each run from a synced disk. Returns name -> list of (wall, cpu)."""
    times = {name: [] for name in cases}
    names = list(cases)
    for r in range(count):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order if (r // len(names)) % 2 == 0 else reversed(order):
            prepare, argv = cases[name]
            prepare()
            if large:
                subprocess.run([warm, warmmib], check=True)
            os.sync()
            times[name].append(run(argv))
    return times

def remove(path):
    return lambda: os.path.exists(path) and os.remove(path)

def ensure(path, argv):
    return lambda: os.path.exists(path) or run(argv)

def report(label, times, tool, base, index, unit, scale, digits=3):
    ratios = [t[index] / f[index] for t, f in zip(times[tool], times[base])]
    med = lambda xs: statistics.median(x[index] for x in xs) * scale
    print(f"{label}: {tool} {med(times[tool]):.{digits}f} {unit}, {base}"
          f" {med(times[base]):.{digits}f} {unit}"
          f" (medians of {len(ratios)} rounds); paired ratio median {statistics.median(ratios):.3f}"
          f" (least {min(ratios):.3f}, most {max(ratios):.3f})")

def inputs(source, names):
    """Each case's own copy of source (NAME.txt), all made the same way at the same moment:
    the text the shell wrote and a copy of it were read at different speeds, which put 15%
    between two copies of one binary, whichever read the shell's text."""
    for name in names:
        shutil.copy(source, name + ".txt")
    return {name: name + ".txt" for name in names}

def size(text):
    out = text[:-4] + ".dnc"
    if not os.path.exists(out):
        run([encode, text])
    return str(os.path.getsize(out))

if what in ("new", "replacing"):
    count = int(rounds or 9)
    texts = inputs("large.txt", ["encode", "floor"] + (["baseline"] if baseline else []))
    bytes_ = size(texts["encode"])
    tools = {"encode": (texts["encode"], encode)}
    if baseline:
        tools["baseline"] = (texts["baseline"], baseline)  # its own output, baseline.dnc
    cases = {}
    for name, (text, binary) in tools.items():
        out = text[:-4] + ".dnc"
        prepare = remove(out) if what == "new" else ensure(out, [binary, text])
        cases[name] = (prepare, [binary, text])
    for name, out, extra in (("floor", "large.floor", []), ("reserving", "large.reserve",
                                                             ["reserve"])):
        floorrun = [floor, texts["floor"], out, bytes_] + extra
        cases[name] = (remove(out) if what == "new" else ensure(out, floorrun), floorrun)
    times = paired(cases, count)
    print(f"256 MiB of text, {int(bytes_):,} bytes written, {what} output"
          f" (floor: the durable floor; reserving: the same, its size reserved first)")
    for name in tools:
        report("  wall", times, name, "floor", 0, "s", 1)
        report("  CPU ", times, name, "floor", 1, "s", 1)
        report("  wall", times, name, "reserving", 0, "s", 1)
    if baseline:
        report("  wall", times, "encode", "baseline", 0, "s", 1)
        report("  CPU ", times, "encode", "baseline", 1, "s", 1)
elif what == "small":
    count = int(rounds or 300)
    texts = inputs("small.txt", ["encode", "floor"] + (["baseline"] if baseline else []))
    bytes_ = size(texts["encode"])
    floorrun = [floor, texts["floor"], "small.floor", bytes_]
    run(floorrun)
    tools = {"encode": (texts["encode"], encode)}
    if baseline:
        tools["baseline"] = (texts["baseline"], baseline)
        run([baseline, texts["baseline"]])
    for case in ("replacing", "new"):
        nothing = lambda: None
        cases = {name: (nothing if case == "replacing" else remove(text[:-4] + ".dnc"),
                        [binary, text]) for name, (text, binary) in tools.items()}
        cases["floor"] = (nothing if case == "replacing" else remove("small.floor"), floorrun)
        times = paired(cases, count)
        print(f"65,526 bytes of text, {int(bytes_):,} bytes written, {case} output")
        for name in tools:
            report("  CPU ", times, name, "floor", 1, "ms", 1e3)
            report("  wall", times, name, "floor", 0, "ms", 1e3)
            report("  page faults", times, name, "floor", 2, "", 1, 0)
        if baseline:
            report("  CPU ", times, "encode", "baseline", 1, "ms", 1e3)
            report("  wall", times, "encode", "baseline", 0, "ms", 1e3)
            report("  page faults", times, "encode", "baseline", 2, "", 1, 0)
else:
    listed = subprocess.run([bench, "--benchmark_list_tests"], capture_output=True, text=True,
                            check=True).stdout.split()
    fastest = [n for n in listed if n.startswith("svcencode/") and n.count("/") == 2][-1]
    kernel = fastest.split("/")[1]
    names = {"svcencode": fastest, "yardstick": "yardstick/snprintf/65526",
             "tracer check": "IsDebuggerPresent", "buffer": "svcencode/part:buffer/65526",
             "blocks": f"svcencode/part:blocks/{kernel}/65526"}
    pattern = "^(" + "|".join(names.values()) + ")$"
    medians = {k: [] for k in names}
    for _ in range(processes):
        out = subprocess.run([bench, f"--benchmark_filter={pattern}", "--benchmark_repetitions=5",
                              "--benchmark_min_time=0.1", "--benchmark_format=json",
                              "--benchmark_report_aggregates_only=true"],
                             capture_output=True, text=True, check=True).stdout
        found = {b["run_name"]: b for b in json.loads(out)["benchmarks"]
                 if b.get("aggregate_name") == "median"}
        for k, n in names.items():
            b = found[n]
            medians[k].append(b["real_time"] * {"us": 1, "ns": 1e-3, "ms": 1e3}[b["time_unit"]])
    ratios = [s / y for s, y in zip(medians["svcencode"], medians["yardstick"])]
    print(f"svcencode ({kernel}) on 65,526 bytes against the snprintf(\"%x \") yardstick,"
          f" {processes} processes, each the median of 5 repetitions")
    for i, r in enumerate(ratios):
        print(f"  process {i + 1}: svcencode {medians['svcencode'][i]:.1f} us,"
              f" yardstick {medians['yardstick'][i]:.0f} us, ratio {r:.4f}")
    print(f"ratio, median over processes: {statistics.median(ratios):.4f}")
    print("parts of a call, medians over processes (us), and each against the yardstick:")
    for k in ("tracer check", "buffer", "blocks"):
        part = [m / y for m, y in zip(medians[k], medians["yardstick"])]
        print(f"  {k:13} {statistics.median(medians[k]):7.2f}  {statistics.median(part):.4f}")
    rest = [s - t - b - k for s, t, b, k in
            zip(medians["svcencode"], medians["tracer check"], medians["buffer"], medians["blocks"])]
    print(f"  {'the rest':13} {statistics.median(rest):7.2f}"
          f"  {statistics.median(r / y for r, y in zip(rest, medians['yardstick'])):.4f}")
PY
