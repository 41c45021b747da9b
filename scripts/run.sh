#!/usr/bin/env bash
# Installs what is missing, builds the demo variant in build-demo/ and runs the screen against the
# local clock-in service, whose terminal takes the demo's commands (`ayuda` lists them).
# Ctrl-C ends both.
#
# Run it as root or as a user with sudo: the Debian packages are installed as root (through sudo
# for a user); the build and the program run as the user, so that the build folder stays theirs
# and the tray reaches their desktop through their session bus. Under sudo, the script goes on as
# the user who called it.
#
# With VANTEL_SERVICE_ORIGIN set (an https origin), the program is built for that service instead
# and no local service is started; VANTEL_SERVICE_CA may name an extra CA file for it.
# Without a display (no DISPLAY nor WAYLAND_DISPLAY) the program runs on a virtual X server
# (Xvfb + openbox), and the service's terminal gains commands that act on it for the person:
# `enlazar`, `ver` and `abrir` (scripts/demo_orden.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${VANTEL_DEPS_DONE:-}" ]; then ensure_deps; fi
as_invoking_user "${BASH_SOURCE[0]}" "$@"

BUILD="$ROOT/build-demo"
CA_DIR="$BUILD/demo-ca"
PORT=38444
PY=/usr/bin/python3

mkdir -p "$BUILD"

if [ -n "${VANTEL_SERVICE_ORIGIN:-}" ]; then
  LOCAL=0
  ORIGIN="$VANTEL_SERVICE_ORIGIN"
  CA="${VANTEL_SERVICE_CA:-}"
  if [ -n "$CA" ]; then CA=$(realpath "$CA"); fi
else
  LOCAL=1
  ORIGIN="https://127.0.0.1:$PORT"
  # A throwaway CA and server certificate, made on this machine and never committed.
  "$PY" "$ROOT/local_service/servicio.py" --init-ca "$CA_DIR"
  CA="$CA_DIR/ca.crt"
fi

# Only the program is built (no tests). The CA is always passed, empty included, so a cache
# from an earlier run never keeps a stale one.
cmake -S "$ROOT" -B "$BUILD" -DBUILD_TESTING=OFF -DVANTEL_SERVICE_ORIGIN="$ORIGIN" -DVANTEL_SERVICE_CA="$CA"
cmake --build "$BUILD" -j"$(nproc)" --target vantel-fichaje-pc

# ---------------------------------------------------------------- run

PIDS=()
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill "${PIDS[i]}" 2>/dev/null || true
  done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    wait "${PIDS[i]}" 2>/dev/null || true
  done
  [ -n "${XVFB_FD_FILE:-}" ] && rm -f "$XVFB_FD_FILE"
  echo "Demo terminada."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

VIRTUAL=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  VIRTUAL=1
  XVFB_FD_FILE=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$XVFB_FD_FILE" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    [ -s "$XVFB_FD_FILE" ] && break
    sleep 0.1
  done
  if [ ! -s "$XVFB_FD_FILE" ]; then
    echo "No se pudo arrancar Xvfb." >&2
    exit 1
  fi
  DISPLAY=":$(head -n1 "$XVFB_FD_FILE")"
  export DISPLAY
  openbox >/dev/null 2>&1 &
  PIDS+=($!)
  echo
  echo "No hay pantalla: el programa corre en una pantalla VIRTUAL (Xvfb, DISPLAY=$DISPLAY),"
  echo "que no se ve. Esta terminal tiene además tres órdenes que actúan por ti:"
  echo "  enlazar   escribe el código de enlace en la pantalla"
  echo "  ver       hace una captura de la pantalla virtual y dice dónde está"
  echo "  abrir     muestra la ventana principal, como «Abrir» en la bandeja"
  echo
fi

# The program talks to its single-instance facility over the session bus: give it one if missing.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  BUS_INFO=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$BUS_INFO")
  export DBUS_SESSION_BUS_ADDRESS
  PIDS+=("$(sed -n 2p <<<"$BUS_INFO")")
fi

# The demo variant keeps its files (token, start-at-login entry, web storage) in a home of its own
# under build-demo/, away from the user's. Against the local service it starts unpaired each time,
# since that service forgets its tokens when it ends; against a real one the pairing is kept.
if [ "$LOCAL" = 1 ]; then
  DEMO_HOME="$BUILD/demo-home"
  rm -rf "$DEMO_HOME"
else
  DEMO_HOME="$BUILD/real-home"
fi
mkdir -p "$DEMO_HOME"
# The X server's cookie stays reachable once HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$DEMO_HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

LOG="$BUILD/vantel-fichaje-pc.log"
"$BUILD/vantel-fichaje-pc" </dev/null >"$LOG" 2>&1 &
APP=$!
PIDS+=("$APP")
echo "Programa arrancado (mensajes en $LOG)."

if [ "$LOCAL" = 1 ]; then
  # Tell the person at the terminal if the program ends by itself (tray "Salir", or a failure).
  (
    while kill -0 "$APP" 2>/dev/null; do sleep 1; done
    echo
    echo "El programa ha terminado; el servicio sigue. Ctrl-C o «salir» para acabar. Mensajes en $LOG."
  ) &
  PIDS+=($!)
  EXTRAS=()
  if [ "$VIRTUAL" = 1 ]; then
    echo "Escribe «enlazar» para enlazar la pantalla con el código de abajo."
    ACT=$(printf '%q ' bash "$ROOT/scripts/demo_orden.sh" "$BUILD/vantel-fichaje-pc" "$BUILD/capturas")
    for orden in enlazar ver abrir; do
      EXTRAS+=(--orden "$orden=$ACT$orden")
    done
  else
    echo "Escribe el código de enlace de abajo en la ventana del programa."
  fi
  # In the foreground: it reads the demo's commands from this terminal.
  "$PY" "$ROOT/local_service/servicio.py" --port "$PORT" --certs "$CA_DIR" --demo "${EXTRAS[@]}"
else
  echo "Servicio: $ORIGIN. Ctrl-C para terminar."
  wait "$APP" || true
fi
