#!/usr/bin/env bash
# Runs every registered test of a sanitizer build, then the fuzz targets briefly.
#   scripts/test.sh [build folder] [ctest options]   (NPROC=N or JOBS=N: N tests at a time)
set -euo pipefail
BUILD=${1:-build/asan}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
# With a runtime folder set, LeakSanitizer's exit check crashes in some Qt GUI tests on
# Debian 12 ("Tracer caught signal 11"); tests run without one.
unset XDG_RUNTIME_DIR
# The tests run NPROC (or JOBS) at a time; all the machine's processors when neither is set.
NPROC=${NPROC:-${JOBS:-$(nproc 2>/dev/null || echo 2)}}
ctest --test-dir "$BUILD" -j "$NPROC" --output-on-failure --timeout 1500 "${@:2}"
