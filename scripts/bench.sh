#!/usr/bin/env bash
# Runs every benchmark program of a build and prints the summary: one line per ratio.
# Each program prints its own detail and ends with lines of the form "ratio <what>: <value> (target ...)".
set -euo pipefail
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" | tee -a "$log"
done
# The automation layer from Python: the memory of a large Process.
if command -v python3 > /dev/null && [ -e "$build/src/libswmail.so.1" ]; then
  echo "== python_process_bench"
  python3 "$(dirname "$0")/../bench/python_process_bench.py" "$build" | tee -a "$log"
fi
echo
echo "Summary"
grep '^ratio ' "$log" || echo "(no ratios printed)"
