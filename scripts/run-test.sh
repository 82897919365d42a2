#!/usr/bin/env bash
# Runs one test executable. LeakSanitizer's leak check at exit can itself crash on a loaded
# machine ("LeakSanitizer has encountered a fatal error"), which says nothing about the code
# under test; only in that case the test is run once more. Every other failure stands.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
rc=$?
if [ $rc -ne 0 ] && grep -q "LeakSanitizer has encountered a fatal error" "$out"; then
  cat "$out"
  echo "run-test: LeakSanitizer's own check crashed; running the test once more"
  "$@" >"$out" 2>&1
  rc=$?
fi
cat "$out"
exit $rc
