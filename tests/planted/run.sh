#!/usr/bin/env bash
# Plants each fault of tests/planted/ in a scratch copy of the tree, one at a time, and
# reports the faults the suite does not catch and those whose text no longer matches the
# code. The work is plantfaults.py's (Python's standard library only); see docs/HACKING.md,
# "Planted faults".
# Usage: tests/planted/run.sh [-j COPIES] [--jobs N] [--limit SECONDS] [--keep DIR] [GLOB...]
exec python3 "$(dirname "$0")/plantfaults.py" "$@"
