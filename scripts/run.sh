#!/usr/bin/env bash
# Starts the manager of a program folder (make install's: ~/ZidoManager when none is given, as
# make run does) or of a build (build/release: its bin/, the build's own program folder, which
# make clean deletes). Without a display it runs offscreen and says so.
# A manager that runs already (for this user, from any program folder) is told at once: the
# one started here hands over to it, and no relay is started (unless "second" is among the
# manager's arguments).
# Beside it the stand-in relay (bin/zidorelay) listens on 127.0.0.1-3, so the projects' Host
# column connects; ZIDO_RELAY=0 leaves it out, and so does a settings file that names relays of
# its own ("relayDtls"). The relay's port is the manager's "udp" setting as the settings file
# has it; where it has none, 91 when this user may bind it, else 10091, written into the
# settings file (and said). No other setting is changed. Stand-in internet clients reach the
# docked projects through the relay's client port, TCP 10190 on 127.0.0.1, each client the
# project it names (Zodi6_0.exe --relay --port 10190 --project Demo).
# It ends when the manager ends, with the manager's own exit status (0 after an orderly stop:
# Exit, or a termination signal such as Ctrl-C's or a SIGTERM to the script's process group,
# which the manager takes itself), whether the relay ended before or not; the relay is stopped
# then, and its temporary file (/tmp/zidorelay.XXXXXX) removed. A signal sent to this script
# alone is left to the manager's end.
set -euo pipefail
here=$(dirname -- "$0")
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
no_display=0
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && no_display=1

# Only one manager runs for a user: a second one hands over to the first (its window comes to
# the front) and ends, so nothing else is started for it; unless it is asked to run as well
# (the argument "second").
second=0
for arg in "$@"; do
  [ "$arg" = second ] && second=1
done
if [ "$second" = 0 ] && running=$(bash "$here/programfolder.sh" running); then
  echo "run: a manager runs already (process ${running%% *}, ${running#* }):" \
       "this one hands over to it, no stand-in relay is started"
  [ "$no_display" = 1 ] && export QT_QPA_PLATFORM=offscreen
  exec "$BIN/ZidoManager" "$@"
fi

if [ "$no_display" = 1 ]; then
  echo "run: no display found, the manager runs offscreen (its window is not visible)"
  export QT_QPA_PLATFORM=offscreen
fi

# The settings file of the program folder (ZIDO_PROGRAM_DIR, as the manager reads it).
INI="${ZIDO_PROGRAM_DIR:-$BIN}/Zodi6_0.ini"
setting() { bash "$here/programfolder.sh" setting "$INI" "$1"; }
RELAY_PID=
relay_said=
# Whatever ends the script, the relay it started is stopped and its file removed; nothing of
# that may fail the script or change its status.
stop_relay() {
  if [ -n "$RELAY_PID" ]; then
    kill "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
  fi
  if [ -n "$relay_said" ]; then
    rm -f "$relay_said" || true
  fi
  return 0
}
trap stop_relay EXIT
CLIENT_PORT=10190
if [ "${ZIDO_RELAY:-1}" != 0 ] && [ -x "$BIN/zidorelay" ]; then
  if setting relayDtls >/dev/null; then
    echo "run: $INI names relays of its own (relayDtls): no stand-in relay is started"
  else
    write=()
    if udp=$(setting udp); then
      ports=("$udp")
    else
      ports=(91 10091)
      write=(--set-manager-ini "$INI")
    fi
    relay_said=$(mktemp "${TMPDIR:-/tmp}/zidorelay.XXXXXX")
    for port in "${ports[@]}"; do
      "$BIN/zidorelay" --dtls-port "$port" --client-port "$CLIENT_PORT" "${write[@]}" --quiet \
        2>"$relay_said" &
      RELAY_PID=$!
      # It says where it listens once it does (and has written the port); a port it cannot
      # take ends it at once.
      for _ in $(seq 100); do
        grep -qs '^zidorelay: DTLS on port' "$relay_said" && break
        kill -0 "$RELAY_PID" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$RELAY_PID" 2>/dev/null; then
        echo "run: stand-in relay on 127.0.0.1-3, UDP port $port, clients on TCP port $CLIENT_PORT (pid $RELAY_PID)"
        if [ "${#write[@]}" -gt 0 ]; then
          echo "run: $INI had no relay port: \"udp=$port\" written there"
        fi
        break
      fi
      wait "$RELAY_PID" 2>/dev/null || true
      RELAY_PID=
      [ "${#write[@]}" -gt 0 ] && [ "$port" = 91 ] && continue
      cat "$relay_said" >&2
    done
    if [ -z "$RELAY_PID" ]; then
      rm -f "$relay_said"
      if [ "${#write[@]}" -eq 0 ]; then
        echo "run: the stand-in relay cannot listen on UDP port $udp (the \"udp\" setting of" \
             "$INI, left as it is): the manager runs without it" >&2
      else
        echo "run: $INI has no relay port and the stand-in relay cannot listen on UDP port 91" \
             "or 10091: the manager runs without it" >&2
      fi
    fi
  fi
fi
echo "run: the program folder is ${ZIDO_PROGRAM_DIR:-$BIN}"
# The manager runs in the foreground, in this script's process group: Ctrl-C, a hang-up or a
# SIGTERM to the group reaches it, and it stops in order. Such a signal reaches this script
# too: caught, it only lets the script wait for the manager's end and take its status.
trap : INT TERM HUP
status=0
"$BIN/ZidoManager" "$@" || status=$?
exit "$status"
