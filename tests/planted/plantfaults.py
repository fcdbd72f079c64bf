"""Plants the faults of tests/planted/ one at a time and reports which the suite misses.

A fault is a file tests/planted/ROOM-NAME.fault:

    file: encoding/output/inplace.cpp
    breaks: the guarantee the edit breaks, in one sentence
    catch: -R 'InPlace|Leftovers'
    @@ find
    <whole lines of the file, occurring exactly once in it>
    @@ replace
    <the lines that take their place>

The runner copies the tracked files of the tree into scratch copies (one build folder each,
configured and built once), then for each fault: checks that its find text occurs exactly
once in its file (else the fault is STALE: the code moved and the fault must follow it),
plants it, builds incrementally, runs ctest with the fault's catch arguments under a time
limit, takes the fault out again, and reports it caught (at least one test failed or ran
out of time) or SURVIVED. A fault that does not build is BROKEN, a catch that selects no
test is EMPTY. Last, the tests that caught faults run once more on the clean copy: a test
that fails there too caught nothing, and the faults only it caught are reported FLAKY.

Any fault not caught makes the exit status 1.
"""

import argparse
import fnmatch
import os
import queue
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = ("file", "breaks", "catch")


class Fault:
    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)[: -len(".fault")]
        self.problem = ""  # why the fault cannot be planted as written
        self.fields = {}
        self.find = self.replace = ""
        self.outcome = ""  # caught, SURVIVED, STALE, BROKEN, EMPTY, FLAKY
        self.detail = ""
        self.failed = []  # the tests that failed with it planted
        self.seconds = 0.0
        self.parse()

    def parse(self):
        with open(self.path, encoding="utf-8") as f:
            text = f.read()
        head, sep, rest = text.partition("@@ find\n")
        if not sep:
            self.problem = "no '@@ find' line"
            return
        self.find, sep, self.replace = rest.partition("@@ replace\n")
        if not sep:
            self.problem = "no '@@ replace' line"
            return
        if not self.find:
            self.problem = "the find text is empty"
            return
        for line in head.splitlines():
            if not line.strip():
                continue
            key, colon, value = line.partition(":")
            if not colon or key not in KEYS:
                self.problem = "a line that is none of file:, breaks:, catch: (%s)" % line
                return
            self.fields[key] = value.strip()
        for key in KEYS:
            if not self.fields.get(key):
                self.problem = "no %s: line" % key
                return
        try:
            self.catch = shlex.split(self.fields["catch"])
        except ValueError as e:
            self.problem = "catch: %s" % e

    @property
    def file(self):
        return self.fields.get("file", "")

    def check(self, tree):
        """Whether the fault can be planted in tree; else its outcome is STALE."""
        if self.problem:
            return self.stale(self.problem)
        at = os.path.join(tree, self.file)
        if not os.path.isfile(at):
            return self.stale("%s is not in the tree" % self.file)
        with open(at, encoding="utf-8", errors="surrogateescape") as f:
            count = f.read().count(self.find)
        if count != 1:
            return self.stale("its find text occurs %d times in %s" % (count, self.file))
        return True

    def stale(self, why):
        self.outcome, self.detail = "STALE", why
        return False


def run(command, log, **kwargs):
    """Runs command with its output appended to log; its exit status."""
    with open(log, "a") as out:
        out.write("$ %s\n" % " ".join(shlex.quote(c) for c in command))
        out.flush()
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, **kwargs).returncode


def tracked(tree):
    listing = subprocess.run(["git", "-C", tree, "ls-files", "-z"], check=True,
                             stdout=subprocess.PIPE).stdout
    return [p for p in listing.decode("utf-8", "surrogateescape").split("\0") if p]


def sync(tree, files, copy):
    """Makes copy hold the tracked files as they are in tree (the working files, changes
    not yet committed included), rewriting only those that differ so that a kept copy
    builds incrementally."""
    manifest = os.path.join(copy, ".planted-files")
    before = set()
    if os.path.exists(manifest):
        with open(manifest, encoding="utf-8", errors="surrogateescape") as f:
            before = set(f.read().split("\0")) - {""}
    for name in files:
        source = os.path.join(tree, name)
        if not os.path.isfile(source) or os.path.islink(source):
            continue
        target = os.path.join(copy, name)
        with open(source, "rb") as f:
            data = f.read()
        if os.path.isfile(target):
            with open(target, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        shutil.copymode(source, target)
    for name in before - set(files):
        try:
            os.remove(os.path.join(copy, name))
        except FileNotFoundError:
            pass
    with open(manifest, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\0".join(files))


FAILED_LINE = re.compile(r"^\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|"
                         r"Child aborted|Exception|.*)\)\s*$")


def ctestreport(output):
    """The failed tests (name, how) of a ctest run's output, and whether it found no test."""
    failed, skipped, section = [], 0, ""
    for line in output.splitlines():
        if line.startswith("The following tests FAILED:"):
            section = "failed"
            continue
        if line.startswith("The following tests did not run:"):
            section = "skipped"
            continue
        if section and not line.startswith("\t") and not line.startswith(" "):
            section = ""
        m = FAILED_LINE.match(line)
        if m and section == "failed":
            failed.append((m.group(1), m.group(2)))
        elif m and section == "skipped":
            skipped += 1
    empty = "No tests were found" in output
    return failed, skipped, empty


class Copy:
    """One scratch copy of the tree with its build folder."""

    def __init__(self, root, tree, files, jobs, limit):
        self.root, self.tree, self.files = root, tree, files
        self.build = os.path.join(root, "build")
        self.log = os.path.join(root, "planted.log")
        self.jobs, self.limit = jobs, limit

    def prepare(self):
        os.makedirs(self.root, exist_ok=True)
        sync(self.tree, self.files, self.root)
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            if run(["cmake", "-S", self.root, "-B", self.build], self.log) != 0:
                return "configuring failed (see %s)" % self.log
        if self.make() != 0:
            return "the tree as it is does not build (see %s)" % self.log
        return ""

    def make(self):
        return run(["cmake", "--build", self.build, "-j", str(self.jobs)], self.log)

    def ctest(self, arguments):
        command = ["timeout", "--kill-after=30", str(self.limit), "ctest", "--test-dir",
                   self.build, "--no-tests=error", "-j", str(self.jobs)] + arguments
        if os.geteuid() == 0:
            # A planted fault may make a run as root replace what it should write through:
            # /dev/null renamed over by a regular file. The tests run in a mount namespace
            # of their own where /dev is read-only (its devices still write, and loop
            # devices still come and go).
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount --rbind /dev /dev && mount -o remount,bind,ro /dev && "
                       'exec "$@"', "sh"] + command
        with open(self.log, "a") as out:
            out.write("$ %s\n" % " ".join(shlex.quote(c) for c in command))
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, cwd=self.root)
        output = done.stdout.decode("utf-8", "replace")
        with open(self.log, "a") as out:
            out.write(output)
        return done.returncode, output

    def plant(self, fault):
        start = time.monotonic()
        at = os.path.join(self.root, fault.file)
        with open(at, encoding="utf-8", errors="surrogateescape") as f:
            original = f.read()
        if original.count(fault.find) != 1:
            fault.stale("its find text occurs %d times in the copy of %s" %
                        (original.count(fault.find), fault.file))
            return
        with open(self.log, "a") as out:
            out.write("\n== %s\n" % fault.name)
        try:
            with open(at, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(original.replace(fault.find, fault.replace, 1))
            self.judge(fault)
        finally:
            with open(at, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(original)
            fault.seconds = time.monotonic() - start

    def judge(self, fault):
        if self.make() != 0:
            fault.outcome, fault.detail = "BROKEN", "the tree does not build with it planted"
            return
        status, output = self.ctest(fault.catch)
        failed, skipped, empty = ctestreport(output)
        if empty:
            fault.outcome, fault.detail = "EMPTY", "its catch selects no test"
        elif status in (124, 137):
            fault.outcome = "caught"
            fault.detail = "ran out of its %d s" % self.limit
        elif failed:
            fault.outcome, fault.failed = "caught", [name for name, _ in failed]
            fault.detail = "%d failed, first %s (%s)" % (len(failed), failed[0][0], failed[0][1])
        elif status != 0:
            fault.outcome, fault.detail = "caught", "ctest ended with status %d" % status
        else:
            fault.outcome = "SURVIVED"
            fault.detail = fault.fields["breaks"]
            if skipped:
                fault.detail += " (%d of its tests skipped here)" % skipped


def main():
    cpus = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("globs", nargs="*", metavar="GLOB",
                        help="only the faults whose name (ROOM-NAME) matches one of these")
    parser.add_argument("-j", "--copies", type=int, default=max(1, min(4, cpus // 4)),
                        help="scratch copies planted in parallel (default: a copy for four CPUs,"
                             " at most 4)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="build and ctest jobs in each copy (default: the CPUs shared out)")
    parser.add_argument("--limit", type=int, default=600,
                        help="seconds a fault's catch may run before it counts as caught by a"
                             " hang (default 600)")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep the copies in DIR and reuse them on the next run (built"
                             " incrementally); default: a temporary folder, removed")
    parser.add_argument("--check", action="store_true",
                        help="only check that each fault still matches its file; build nothing")
    args = parser.parse_args()

    tree = subprocess.run(["git", "-C", HERE, "rev-parse", "--show-toplevel"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()
    faults = [Fault(os.path.join(HERE, n)) for n in sorted(os.listdir(HERE)) if n.endswith(".fault")]
    if args.globs:
        faults = [f for f in faults if any(fnmatch.fnmatch(f.name, g) for g in args.globs)]
    if not faults:
        print("planted: no fault matches %s" % " ".join(args.globs or ["*"]), file=sys.stderr)
        return 1
    files = tracked(tree)
    plantable = [f for f in faults if f.check(tree)]
    if args.check:
        for f in plantable:
            f.outcome = "matches"
        plantable = []

    start = time.monotonic()
    scratch = args.keep or tempfile.mkdtemp(prefix="planted.")
    # Open to all, as a clone is: some tests run the built binaries as another user.
    os.makedirs(scratch, exist_ok=True)
    os.chmod(scratch, 0o755)
    copies = []
    if plantable:
        count = max(1, min(args.copies, len(plantable)))
        jobs = args.jobs or max(1, cpus // count)
        copies = [Copy(os.path.join(scratch, "copy%d" % i), tree, files, jobs, args.limit)
                  for i in range(count)]
        print("planted: %d faults in %d copies of the tree under %s, %d jobs each" %
              (len(plantable), count, scratch, jobs), flush=True)
        problems = [None] * count
        threads = [threading.Thread(target=lambda i=i: problems.__setitem__(i, copies[i].prepare()))
                   for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if any(problems):
            print("planted: %s" % next(p for p in problems if p), file=sys.stderr)
            return 1
        print("planted: the copies are built (%.0f s)" % (time.monotonic() - start), flush=True)

        # Each copy takes the next fault as it comes free, in the order of their files.
        work = queue.Queue()
        for f in sorted(plantable, key=lambda f: f.file):
            work.put(f)
        printing = threading.Lock()

        def worker(copy):
            while True:
                try:
                    fault = work.get_nowait()
                except queue.Empty:
                    return
                copy.plant(fault)
                with printing:
                    print("  %-8s %-40s %4.0f s  %s" % (fault.outcome, fault.name, fault.seconds,
                                                          fault.detail), flush=True)

        threads = [threading.Thread(target=worker, args=(c,)) for c in copies]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        # A test that fails on the clean tree catches nothing.
        catchers = sorted({name for f in plantable if f.outcome == "caught" for name in f.failed})
        if catchers:
            clean = copies[0]
            clean.jobs = cpus
            if clean.make() != 0:
                print("planted: the clean copy does not build (see %s)" % clean.log, file=sys.stderr)
                return 1
            pattern = "^(%s)$" % "|".join(re.escape(n) for n in catchers)
            _, output = clean.ctest(["-R", pattern])
            failing = {name for name, _ in ctestreport(output)[0]}
            for f in plantable:
                if f.outcome == "caught" and f.failed and set(f.failed) <= failing:
                    f.outcome = "FLAKY"
                    f.detail = "only tests that fail without it failed: %s" % ", ".join(f.failed)
                    print("  %-8s %-40s %s" % (f.outcome, f.name, f.detail), flush=True)

    for f in faults:
        if f.outcome == "STALE" or (args.check and f.outcome != "matches"):
            print("  %-8s %-40s %s" % (f.outcome, f.name, f.detail))
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    tally = {}
    for f in faults:
        tally[f.outcome] = tally.get(f.outcome, 0) + 1
    order = ["matches", "caught", "SURVIVED", "STALE", "BROKEN", "EMPTY", "FLAKY"]
    print("planted: %s, of %d faults, in %.0f s" %
          (", ".join("%d %s" % (tally[o], o) for o in order if o in tally), len(faults),
           time.monotonic() - start))
    good = "matches" if args.check else "caught"
    return 0 if all(f.outcome == good for f in faults) else 1


if __name__ == "__main__":
    sys.exit(main())
