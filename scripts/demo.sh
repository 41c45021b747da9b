#!/usr/bin/env bash
# Runs a built screen for a demonstration; scripts/run.sh builds it and then runs this.
#
#   demo.sh PROGRAM WORK_DIR [PORT CERTS_DIR]
#
# With PORT and CERTS_DIR it starts the local clock-in service on 127.0.0.1:PORT with the
# certificates in CERTS_DIR (the program must be built for that origin) and the service's
# terminal takes the demo's commands, from a terminal or a pipe, one a line. Without them the
# program talks to the service it was built for, and the script waits for it to end.
# WORK_DIR gets the demo's home (token, start-at-login entry, web storage), the program's log and
# the screenshots of `ver`.
#
# Without a display (no DISPLAY nor WAYLAND_DISPLAY) the program runs on a virtual X server
# (Xvfb + openbox) and the terminal gains commands that act on it for the person: `enlazar`,
# `ver`, `abrir` and `desenlazar` (scripts/demo_orden.sh). Ctrl-C, SIGTERM or `salir` end
# everything this script started. VANTEL_DISPLAY (a number, or :number) picks the virtual display:
# the first free one from that number on.
#
# Its status is 1 when a command of the round failed (it said so in its line; the list of them
# is printed at the end), however the demo ends (`salir`, Ctrl-C, SIGTERM), and 0 otherwise.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROGRAM=$(realpath "$1")
WORK=$(realpath "$2")
PORT=${3:-}
CERTS=${4:-}
PY=/usr/bin/python3
LOCAL=0
if [ -n "$PORT" ]; then LOCAL=1; fi

# The commands of the round that failed, one a line, written by the service as they fail.
FALLIDAS="$WORK/ordenes-fallidas"
rm -f "$FALLIDAS"
SIGNALLED=0

PIDS=()
# Ends what was started, newest first: SIGTERM to each, then SIGKILL to any still there after
# 2 s, so that the whole demo is gone within 3 s of Ctrl-C or SIGTERM. Ends the script with
# status 1 when a command failed; Ctrl-C and SIGTERM are the usual end of a demo, not a failure.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill "${PIDS[i]}" 2>/dev/null || true
  done
  for _ in $(seq 20); do
    local left=0
    for pid in "${PIDS[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then left=1; fi
    done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  [ -n "${XVFB_FD_FILE:-}" ] && rm -f "$XVFB_FD_FILE"
  if [ "$SIGNALLED" = 1 ]; then status=0; fi
  if [ -s "$FALLIDAS" ]; then
    echo "Órdenes que fallaron: $(paste -sd, "$FALLIDAS" | sed 's/,/, /g')."
    status=1
  fi
  echo "Demo terminada."
  exit "$status"
}
trap cleanup EXIT
trap 'SIGNALLED=1; exit' INT TERM

# The virtual display: the first free one from VANTEL_DISPLAY on when it is set (Xvfb refuses a
# display in use), else the first free one Xvfb finds itself.
start_xvfb() {
  local numbers=("") first n pid
  if [ -n "${VANTEL_DISPLAY:-}" ]; then
    first=${VANTEL_DISPLAY#:}
    if ! [[ "$first" =~ ^[0-9]{1,4}$ ]]; then
      echo "VANTEL_DISPLAY must be an X display number (50 or :50): $VANTEL_DISPLAY" >&2
      return 1
    fi
    mapfile -t numbers < <(seq "$((10#$first))" "$((10#$first + 99))")
  fi
  for n in "${numbers[@]}"; do
    : >"$XVFB_FD_FILE"
    Xvfb ${n:+":$n"} -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$XVFB_FD_FILE" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      [ -s "$XVFB_FD_FILE" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -s "$XVFB_FD_FILE" ]; then
      PIDS+=("$pid")
      DISPLAY=":$(head -n1 "$XVFB_FD_FILE")"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}

# The demo keeps its files (token, start-at-login entry, web storage) and those of every program
# it starts (the virtual display's shader cache, settings) in a home of its own, away from the
# user's: set before anything starts. Against the local service it starts unpaired each time,
# since that service forgets its tokens when it ends; against a real one the pairing is kept.
if [ "$LOCAL" = 1 ]; then
  DEMO_HOME="$WORK/demo-home"
  rm -rf "$DEMO_HOME"
else
  DEMO_HOME="$WORK/real-home"
fi
mkdir -p "$DEMO_HOME"
# The X server's cookie stays reachable once HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$DEMO_HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME

VIRTUAL=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  VIRTUAL=1
  XVFB_FD_FILE=$(mktemp)
  if ! start_xvfb; then
    echo "No se pudo arrancar Xvfb${VANTEL_DISPLAY:+ en ninguna pantalla libre desde :${VANTEL_DISPLAY#:}}." >&2
    exit 1
  fi
  export DISPLAY
  openbox >/dev/null 2>&1 &
  PIDS+=($!)
  echo
  echo "No hay pantalla: el programa corre en una pantalla VIRTUAL (Xvfb, DISPLAY=$DISPLAY),"
  echo "que no se ve. Esta terminal tiene además cuatro órdenes que actúan por ti:"
  echo "  enlazar     escribe el código de enlace en la pantalla"
  echo "  ver         hace una captura de la pantalla virtual y dice dónde está"
  echo "  abrir       muestra la ventana principal, como «Abrir» en la bandeja"
  echo "  desenlazar  abre la ventana y pulsa «Desenlazar» dos veces, como una persona"
  echo
fi

# The program talks to its single-instance facility over the session bus: give it one if missing.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  BUS_INFO=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$BUS_INFO")
  export DBUS_SESSION_BUS_ADDRESS
  PIDS+=("$(sed -n 2p <<<"$BUS_INFO")")
fi

LOG="$WORK/vantel-fichaje-pc.log"
"$PROGRAM" </dev/null >"$LOG" 2>&1 &
APP=$!
PIDS+=("$APP")
echo "Programa arrancado (mensajes en $LOG)."

if [ "$LOCAL" = 0 ]; then
  echo "Ctrl-C para terminar."
  wait "$APP" || true
  exit 0
fi

# Tell the person at the terminal if the program ends by itself (tray "Salir", or a failure).
(
  while kill -0 "$APP" 2>/dev/null; do sleep 1; done
  echo
  echo "El programa ha terminado; el servicio sigue. Ctrl-C o «salir» para acabar. Mensajes en $LOG."
) &
PIDS+=($!)

ACT=$(printf '%q ' bash "$ROOT/scripts/demo_orden.sh" "$PROGRAM" "$WORK")
# `pedir` (for the first in line) and `fichar` return once the screen shows her code or
# "¡Fichaje hecho!" (the program's log says when).
EXTRAS=(--tras "pedir=${ACT}mostrada" --tras "fichar=${ACT}fichado")
if [ "$VIRTUAL" = 1 ]; then
  echo "Escribe «enlazar» para enlazar la pantalla con el código de abajo."
  for orden in enlazar ver abrir desenlazar; do
    EXTRAS+=(--orden "$orden=$ACT$orden")
  done
else
  echo "Escribe el código de enlace de abajo en la ventana del programa."
fi
# The service reads the demo's commands from this script's standard input (a terminal or a
# pipe). It runs in the background, with that input handed over explicitly, so that a signal to
# this script is handled at once rather than when the service ends.
exec 3<&0
"$PY" "$ROOT/local_service/servicio.py" --port "$PORT" --certs "$CERTS" --demo \
  --fallidas "$FALLIDAS" "${EXTRAS[@]}" <&3 3<&- &
SERVICE=$!
PIDS+=("$SERVICE")
exec 3<&-
# The service's status: 1 when it could not start or a command failed (cleanup says which).
status=0
wait "$SERVICE" || status=$?
exit "$status"
