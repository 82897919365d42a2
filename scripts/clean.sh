#!/usr/bin/env bash
# Deletes a build tree (make clean), but never what a user keeps in a program folder inside it.
#
#   scripts/clean.sh [BUILD_ROOT] [--force]      (BUILD_ROOT: build when not given)
#
# Every build's bin/ is a program folder the build made: the manager, the demo project
# (Project/Demo) and its settings. A project folder beside the demo or a backup (Backup/) there
# is a user's, left by a manager run from the build: then nothing is deleted, the script names
# what it found and exits with status 1. --force deletes the tree anyway.
set -euo pipefail
root=build
force=0
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    --help|-h) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "clean: unknown option $arg" >&2; exit 2 ;;
    *) root=$arg ;;
  esac
done
[ -e "$root" ] || exit 0

kept=()
while IFS= read -r -d '' projects; do
  for entry in "$projects"/*; do
    [ -d "$entry" ] || continue
    [ "$projects/Demo" = "$entry" ] && continue
    kept+=("$entry")
  done
done < <(find "$root" -maxdepth 4 -type d -name Project -print0)
while IFS= read -r -d '' backup; do
  if [ -n "$(ls -A "$backup")" ]; then
    kept+=("$backup")
  fi
done < <(find "$root" -maxdepth 4 -type d -name Backup -print0)

if [ "${#kept[@]}" -gt 0 ] && [ "$force" != 1 ]; then
  echo "clean: $root holds what the build did not make, so nothing is deleted:" >&2
  for entry in "${kept[@]}"; do
    echo "  $entry" >&2
  done
  echo "clean: move it into the program folder (make install puts one outside $root), or" \
       "delete it all with make clean FORCE=1" >&2
  exit 1
fi
rm -rf "$root"
