#!/usr/bin/env bash
# Runs every benchmark of an optimised build and prints its results; bench_longrun, the long run
# before a release (10 minutes by default), only when asked for by name:
#   scripts/bench.sh build/release bench_longrun [its arguments, e.g. --short]
set -euo pipefail
BUILD=${1:-build/release}
if [ "${2:-}" = bench_longrun ]; then
  exec "$BUILD"/bin/bench_longrun "${@:3}"
fi
for b in "$BUILD"/bin/bench_*; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = bench_longrun ] && continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
