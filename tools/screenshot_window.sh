#!/usr/bin/env bash
# Takes a screenshot of the manager's window serving the demo project, under a virtual X
# server (xvfb-run), and saves it as a PNG (ImageMagick's import). Then, unless
# SCREENSHOT_DIALOGS=0, it saves a picture of each dialog at its minimum size beside it, in
# English and in Russian ("dialog-<name>.png", "dialog-<name>-ru.png", taken by the build's
# zido-dialog-screenshots under another virtual X server).
#
#   tools/screenshot_window.sh [build folder] [output file]
#
# The manager runs from a temporary program folder holding a copy of the build's client
# placeholder and projects folder, so the build folder's settings are left alone.
set -euo pipefail

BUILD=${1:-build/release}
OUT=${2:-docs/screenshot.png}
WAIT=${SCREENSHOT_WAIT:-6}
# The window's language ("en" or "ru"); the program itself starts in Russian by default.
LANGUAGE_CODE=${SCREENSHOT_LANG:-en}
DIALOGS=${SCREENSHOT_DIALOGS:-1}

for tool in xvfb-run import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (apt-get install xvfb xauth imagemagick)" >&2; exit 1; }
done
[ -x "$BUILD/bin/ZidoManager" ] || { echo "screenshot: no $BUILD/bin/ZidoManager" >&2; exit 1; }
if [ "$DIALOGS" != 0 ] && [ ! -x "$BUILD/bin/zido-dialog-screenshots" ]; then
  echo "screenshot: no $BUILD/bin/zido-dialog-screenshots (or set SCREENSHOT_DIALOGS=0)" >&2
  exit 1
fi
[ -d "$BUILD/bin/Project/Demo" ] || { echo "screenshot: no demo project in $BUILD/bin/Project" >&2; exit 1; }

work=$(mktemp -d)
trap '[ -n "${KEEP_LOG:-}" ] && cp "$work/manager.log" "$KEEP_LOG"; rm -rf "$work"' EXIT
cp "$BUILD/bin/Zodi6_0.exe" "$work/"
cp -r "$BUILD/bin/Project" "$work/"
printf '[General]\nLg=%s\n' "$LANGUAGE_CODE" >"$work/Zodi6_0.ini"
mkdir -p "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
mkdir -p "$(dirname "$OUT")"
out_abs=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")

export ZIDO_PROGRAM_DIR="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset DISPLAY WAYLAND_DISPLAY

# No window manager: the window sits at the screen's corner and only the window is captured.
cat >"$work/shoot.sh" <<'SHOOT'
#!/usr/bin/env bash
manager=$1 work=$2 wait=$3 out=$4
"$manager" >"$work/manager.log" 2>&1 &
pid=$!
sleep "$wait"
window=$(xwininfo -root -tree | awk '/"Zido manager/ {print $1; exit}')
import -window "${window:-root}" "$out"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
SHOOT
xvfb-run -a -s "-screen 0 ${SCREEN:-1024x700}x24 -dpi 96" \
  bash "$work/shoot.sh" "$BUILD/bin/ZidoManager" "$work" "$WAIT" "$out_abs"
[ -s "$out_abs" ] || { echo "screenshot: no image taken; manager log:" >&2; cat "$work/manager.log" >&2; exit 1; }
echo "screenshot: saved $OUT"

# Each dialog at its minimum size, in English ("dialog-<name>.png") and in Russian
# ("dialog-<name>-ru.png").
if [ "$DIALOGS" != 0 ]; then
  for dialog_lang in en ru; do
    xvfb-run -a -s "-screen 0 ${SCREEN:-1024x700}x24 -dpi 96" \
      "$BUILD/bin/zido-dialog-screenshots" "$(dirname "$out_abs")" "$dialog_lang"
  done
fi

# The window's users table and activity log with a real server and stand-in clients on loopback.
if [ -x "$BUILD/bin/zido-view-screenshots" ]; then
  xvfb-run -a -s "-screen 0 ${SCREEN:-1024x700}x24 -dpi 96" \
    "$BUILD/bin/zido-view-screenshots" "$(dirname "$out_abs")"
fi
