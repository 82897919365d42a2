#!/usr/bin/env bash
# Deletes a build tree (make clean), but never what a user keeps in a program folder inside it.
#
#   scripts/clean.sh [BUILD_ROOT] [--force]      (BUILD_ROOT: build when not given)
#
# Every build's bin/ is a program folder the build made: the programs, the demo project
# (Project/Demo) and its settings, listed with their hashes in bin/Installed.sha256. Whatever
# a program folder there holds besides (a settings file or a demo changed since, logs, attached
# files, another project, a backup, a folder without that list) is a user's, left by a manager
# run from the build (scripts/programfolder.sh users tells what): then nothing is deleted, the
# script names each and exits with status 1. --force deletes the tree anyway.
set -euo pipefail
root=build
force=0
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    --help|-h) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "clean: unknown option $arg" >&2; exit 2 ;;
    *) root=$arg ;;
  esac
done
[ -e "$root" ] || exit 0

if [ "$force" != 1 ]; then
  # Records "PATH<tab>WHY", each ended by a NUL byte: a path may hold a newline or a tab (the
  # reason holds neither).
  case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
  esac
  found=()
  while IFS= read -r -d '' record; do
    found+=("$record")
  done < <(bash "$here/programfolder.sh" users-under "$root")
  wait $! ||
    { echo "clean: cannot tell what in $root is a user's, so nothing is deleted" >&2; exit 1; }
  if [ "${#found[@]}" -gt 0 ]; then
    echo "clean: $root holds what the build did not make, so nothing is deleted:" >&2
    for record in "${found[@]}"; do
      path=${record%$'\t'*}
      # A newline or another control character is shown quoted, so each entry keeps its line.
      [[ $path == *[[:cntrl:]]* ]] && path=${path@Q}
      echo "  $path (${record##*$'\t'})" >&2
    done
    echo "clean: move it into the program folder (make install puts one outside $root), or" \
         "delete it all with make clean FORCE=1" >&2
    exit 1
  fi
fi
rm -rf -- "$root"
