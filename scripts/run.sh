#!/usr/bin/env bash
# Starts the manager from an optimised build. Without a display it runs offscreen and says so.
set -euo pipefail
BUILD=${1:-build/release}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, the manager runs offscreen (its window is not visible)"
  export QT_QPA_PLATFORM=offscreen
fi
exec "$BUILD/bin/ZidoManager" "$@"
