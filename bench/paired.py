#!/usr/bin/env python3
# Paired rounds of encode binaries against the durable floor, for a busy machine: each round
# runs every binary and the floor once (large: each from a synced disk) or REPS times in
# turn (small), new and replacing an output, and a ratio is taken within each round; the
# medians of the per-round ratios are printed against the first binary and against the
# floor, with the median times (wall, and the CPU time of the process). The text is the
# 65,526-byte sample (small) or 256 MiB of it (large), made in a scratch folder.
# Usage: bench/paired.py small|large ROUNDS NAME=BINARY... [--floor BUILD/durablefloor]
# Pin it to quiet CPUs: taskset -c 12-14 bench/paired.py large 11 before=... after=...
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
floor = os.path.join(here, '..', 'build', 'durablefloor')
if '--floor' in args:
    i = args.index('--floor')
    floor = args[i + 1]
    del args[i:i + 2]
if len(args) < 3 or args[0] not in ('small', 'large'):
    sys.exit('usage: bench/paired.py small|large ROUNDS NAME=BINARY... [--floor PATH]')
mode, rounds = args[0], int(args[1])
bins = [(n, os.path.abspath(b)) for n, b in (a.split('=', 1) for a in args[2:])]
floor = os.path.abspath(floor)
scratch = tempfile.mkdtemp(prefix='encode-paired-')
os.chdir(scratch)
try:
    with open('big.txt', 'wb') as f:
        subprocess.run([os.path.join(here, 'sample.sh')], stdout=f, check=True)
    src = 'big.txt'
    if mode == 'large':
        src = 'large.txt'
        sample = open('big.txt', 'rb').read()
        with open(src, 'wb') as f:
            left = 256 << 20
            while left > 0:
                f.write(sample[:left])
                left -= min(left, len(sample))

    def run(argv):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            fd = os.open('/dev/null', os.O_WRONLY)
            os.dup2(fd, 1)
            os.execv(argv[0], argv)
        _, status, usage = os.wait4(pid, 0)
        if status != 0:
            sys.exit(f'{argv[0]}: status {status}')
        return time.perf_counter() - start, usage.ru_utime + usage.ru_stime

    out = src.replace('.txt', '.dnc')
    run([bins[0][1], src])
    size = os.path.getsize(out)  # the floor writes as many bytes as the encoding
    variants = [('floor', [floor, src, 'floor.out', str(size)], 'floor.out')]
    variants += [(n, [b, src], out) for n, b in bins]
    times = {(n, k): [] for n, _, _ in variants for k in ('new', 'replacing')}
    reps = 1 if mode == 'large' else 50
    for _ in range(rounds):
        for kind in ('new', 'replacing'):
            sums = {n: [0.0, 0.0] for n, _, _ in variants}
            for _ in range(reps):
                for n, argv, made in variants:
                    if kind == 'new' and os.path.exists(made):
                        os.unlink(made)
                    if kind == 'replacing' and not os.path.exists(made):
                        run(argv)
                    if mode == 'large':
                        os.sync()
                    wall, cpu = run(argv)
                    sums[n][0] += wall
                    sums[n][1] += cpu
            for n, (wall, cpu) in sums.items():
                times[(n, kind)].append((wall / reps, cpu / reps))
    first = bins[0][0]
    for kind in ('new', 'replacing'):
        for n, _, _ in variants:
            v = times[(n, kind)]
            ratio = lambda base, i: statistics.median(a[i] / b[i] for a, b in zip(v, base))
            b, fl = times[(first, kind)], times[('floor', kind)]
            print(f'{kind:9} {n:12} wall {statistics.median(a[0] for a in v) * 1e3:8.2f} ms'
                  f'  cpu {statistics.median(a[1] for a in v) * 1e3:8.2f} ms'
                  f'  /{first}: wall {ratio(b, 0):.3f} cpu {ratio(b, 1):.3f}'
                  f'  /floor: wall {ratio(fl, 0):.3f} cpu {ratio(fl, 1):.3f}')
finally:
    os.chdir('/')
    shutil.rmtree(scratch)
