#!/usr/bin/env bash
# Runs every benchmark of an optimised build and prints its results.
set -euo pipefail
BUILD=${1:-build/release}
for b in "$BUILD"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
