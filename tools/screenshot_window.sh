#!/usr/bin/env bash
# Redraws the pictures of docs/ under virtual X servers (xvfb-run):
#  - the window serving the demo project, docked at a stand-in relay, with a LAN and an internet
#    session of the demo's users: as it opens ("screenshot.png", and in Russian, the program's
#    default language, "screenshot-ru.png"), on its users table ("window-users.png") and on its
#    activity log ("window-log.png"), taken by the build's zido-view-screenshots;
#  - unless SCREENSHOT_DIALOGS=0, each dialog at the size it opens with, in English and in
#    Russian ("dialog-<name>.png", "dialog-<name>-ru.png"), taken by zido-dialog-screenshots.
#
#   tools/screenshot_window.sh [build folder] [output folder]
#
# Both run from temporary program folders holding copies of the build's client program,
# projects and settings file (the demo's e-mail account), so the build folder is left alone.
set -euo pipefail

BUILD=${1:-build/release}
OUT=${2:-docs}
DIALOGS=${SCREENSHOT_DIALOGS:-1}
SCREEN="-screen 0 ${SCREEN:-1280x800}x24 -dpi 96"

command -v xvfb-run >/dev/null ||
  { echo "screenshot: xvfb-run is missing (scripts/install-deps.sh screenshots)" >&2; exit 1; }
for tool in zido-view-screenshots zido-dialog-screenshots; do
  [ -x "$BUILD/bin/$tool" ] || { echo "screenshot: no $BUILD/bin/$tool (cmake --build $BUILD --target zido-view-screenshots zido-dialog-screenshots)" >&2; exit 1; }
done
[ -d "$BUILD/bin/Project/Demo" ] || { echo "screenshot: no demo project in $BUILD/bin/Project" >&2; exit 1; }

mkdir -p "$OUT"
out_abs=$(cd "$OUT" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset DISPLAY WAYLAND_DISPLAY

# The window, in English and as it starts by default.
xvfb-run -a -s "$SCREEN" "$BUILD/bin/zido-view-screenshots" "$out_abs" en
xvfb-run -a -s "$SCREEN" "$BUILD/bin/zido-view-screenshots" "$work/ru" ru
cp "$work/ru/screenshot-ru.png" "$out_abs/"

if [ "$DIALOGS" != 0 ]; then
  mkdir -p "$work/program"
  cp "$BUILD/bin/Zodi6_0.exe" "$work/program/"
  cp -r "$BUILD/bin/Project" "$work/program/"
  [ -f "$BUILD/bin/Zodi6_0.ini" ] && cp "$BUILD/bin/Zodi6_0.ini" "$work/program/"
  # The settings file's protected passwords open with the key of this user's config folder.
  export ZIDO_PROGRAM_DIR="$work/program"
  for dialog_lang in en ru; do
    xvfb-run -a -s "$SCREEN" "$BUILD/bin/zido-dialog-screenshots" "$out_abs" "$dialog_lang"
  done
fi
