#!/usr/bin/env bash
# Starts the manager of a program folder (make install's: ~/ZidoManager when none is given, as
# make run does) or of a build (build/release: its bin/, the build's own program folder, which
# make clean deletes). Without a display it runs offscreen and says so.
# Beside it the stand-in relay (bin/zidorelay) listens on 127.0.0.1-3, so the projects' Host
# column connects; ZIDO_RELAY=0 leaves it out, and so does a settings file that names relays of
# its own ("relayDtls"). The relay's port is the manager's "udp" setting: 91 when this user may
# bind it, else 10091, written into the settings file. Stand-in internet clients reach the
# docked project through the relay's client port, TCP 10190 on 127.0.0.1
# (Zodi6_0.exe --relay --port 10190).
set -euo pipefail
if [ $# -gt 0 ]; then
  FOLDER=$1
  shift
elif [ -n "${HOME:-}" ]; then
  FOLDER=$HOME/ZidoManager
else
  echo "run: HOME is not set: give the program folder" >&2
  exit 2
fi
# The programs: the folder itself when the manager lies there, else the build's bin/.
if [ -x "$FOLDER/ZidoManager" ]; then
  BIN=$FOLDER
elif [ -x "$FOLDER/bin/ZidoManager" ]; then
  BIN=$FOLDER/bin
else
  echo "run: no manager in $FOLDER (neither $FOLDER/ZidoManager nor $FOLDER/bin/ZidoManager;" \
       "make install lays out a program folder)" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, the manager runs offscreen (its window is not visible)"
  export QT_QPA_PLATFORM=offscreen
fi

# The settings file of the program folder (ZIDO_PROGRAM_DIR, as the manager reads it).
INI="${ZIDO_PROGRAM_DIR:-$BIN}/Zodi6_0.ini"
RELAY_PID=
CLIENT_PORT=10190
if [ "${ZIDO_RELAY:-1}" != 0 ] && [ -x "$BIN/zidorelay" ] &&
   ! grep -qs '^relayDtls=' "$INI"; then
  for port in 91 10091; do
    "$BIN/zidorelay" --dtls-port "$port" --client-port "$CLIENT_PORT" \
      --set-manager-ini "$INI" --quiet &
    RELAY_PID=$!
    sleep 0.3
    if kill -0 "$RELAY_PID" 2>/dev/null; then
      echo "run: stand-in relay on 127.0.0.1-3, UDP port $port, clients on TCP port $CLIENT_PORT (pid $RELAY_PID)"
      break
    fi
    RELAY_PID=
  done
fi
stop_relay() { [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true; }
trap stop_relay EXIT
echo "run: the program folder is ${ZIDO_PROGRAM_DIR:-$BIN}"
"$BIN/ZidoManager" "$@"
