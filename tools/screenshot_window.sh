#!/usr/bin/env bash
# Redraws the pictures of docs/ under virtual X servers (xvfb-run):
#  - the window serving the demo project, docked at a stand-in relay, with a LAN and an internet
#    session of the demo's users: as it opens ("screenshot.png", and in Russian, the program's
#    default language, "screenshot-ru.png"), on its users table ("window-users.png"), on its
#    activity log ("window-log.png"), with the calendar of the log's first date open over it
#    ("calendar.png"), the users and the log again with the projects pane dragged wider
#    ("window-users-wide-pane.png", "window-log-wide-pane.png"), each also in Russian
#    ("...-ru.png"), taken by the build's zido-view-screenshots;
#  - unless SCREENSHOT_DIALOGS=0, each dialog at the size it first opens with, over the window
#    at the size it first opens with, in English and in Russian ("dialog-<name>.png",
#    "dialog-<name>-ru.png"), taken by zido-dialog-screenshots.
#
#   tools/screenshot_window.sh [build folder] [output folder]
#
# The pictures depend on nothing the user has set: both tools run from temporary program folders
# with settings files of their own (written afresh, no saved window or dialog sizes; the
# dialogs' settings hold the demo's e-mail account, written by make_demo_project), a config
# folder of their own, a screen of 1280 x 800 at 96 dpi, and the window's clock starting at a
# fixed date. The build folder is left alone.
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
export XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY

# The window, in English and as it starts by default.
xvfb-run -a -s "$SCREEN" "$BUILD/bin/zido-view-screenshots" "$out_abs" en
xvfb-run -a -s "$SCREEN" "$BUILD/bin/zido-view-screenshots" "$work/ru" ru
for picture in screenshot window-users window-log calendar window-users-wide-pane \
  window-log-wide-pane; do
  cp "$work/ru/$picture-ru.png" "$out_abs/"
done

if [ "$DIALOGS" != 0 ]; then
  [ -x "$BUILD/bin/make_demo_project" ] ||
    { echo "screenshot: no $BUILD/bin/make_demo_project" >&2; exit 1; }
  here=$(cd "$(dirname "$0")" && pwd)
  export ZIDO_PROGRAM_DIR="$work/program"
  for dialog_lang in en ru; do
    # A fresh program folder for each language, so that no dialog size saved by the first run
    # reaches the second: the demo project, the client program and settings holding only the
    # language, no relay endpoint and the demo's e-mail account.
    rm -rf "$work/program" "$work/config"
    mkdir -p "$work/program/Project" "$work/config"
    cp "$BUILD/bin/Zodi6_0.exe" "$work/program/"
    printf '[General]\nLg=%s\nrelayDtls=\n' "$dialog_lang" >"$work/program/Zodi6_0.ini"
    "$BUILD/bin/make_demo_project" --fixtures "$here/demo" --out "$work/program/Project/Demo" \
      --settings "$work/program/Zodi6_0.ini" >/dev/null
    xvfb-run -a -s "$SCREEN" "$BUILD/bin/zido-dialog-screenshots" "$out_abs" "$dialog_lang"
  done
fi
