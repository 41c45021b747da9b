#!/usr/bin/env bash
# The demo's commands that act on the screen for the person, when it runs on a virtual display:
#   enlazar  types the pending pairing code into the screen's pairing form
#   ver      saves a screenshot of the virtual display and prints its path
#   abrir    shows the main window, as the tray's "Abrir" does (a second start of the program
#            hands over to the running one, which shows its main window)
# The local service's terminal runs it (scripts/run.sh gives it the commands with --orden), in
# the demo's environment: DISPLAY, session bus and HOME are the demo's. The service passes the
# pairing code in VANTEL_CODIGO_ENLACE.
# Usage: demo_orden.sh PROGRAM SHOTS_DIR enlazar|ver|abrir
set -uo pipefail
PROGRAM=$1
SHOTS=$2
ORDEN=$3
TITLE="Vantel Fichaje · Pantalla"

# The main window once it is shown; waits up to 15 s.
main_window() {
  local deadline=$((SECONDS + 15)) win
  while ((SECONDS < deadline)); do
    win=$(xdotool search --onlyvisible --name "^${TITLE}\$" 2>/dev/null | head -n1)
    if [ -n "$win" ]; then
      echo "$win"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Whether the screen runs in this session: it owns its single-instance name on the bus.
running() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:es.vantel.fichaje.pantalla.SingleInstance 2>/dev/null |
    grep -q 'boolean true'
}

abrir() {
  # A second start hands over to the running program and ends at once; with none running it
  # would become the screen itself, so it is not started then.
  if ! running || ! timeout 30 "$PROGRAM" >/dev/null 2>&1; then
    echo "El programa no está en marcha: no hay ventana que abrir."
    return 1
  fi
}

case "$ORDEN" in
abrir)
  abrir && main_window >/dev/null && echo "Ventana principal abierta («ver» para verla)."
  ;;
enlazar)
  code=${VANTEL_CODIGO_ENLACE:-}
  if [ -z "$code" ]; then
    echo "No hay código de enlace pendiente: la pantalla ya está enlazada, o pide otro con «codigo»."
    exit 0
  fi
  abrir || exit 0
  if ! win=$(main_window); then
    echo "La ventana principal no aparece; prueba «ver»."
    exit 0
  fi
  # The code field has the focus once the pairing form is painted.
  xdotool windowactivate --sync "$win" >/dev/null 2>&1
  xdotool key --delay 30 ctrl+a BackSpace
  xdotool type --delay 40 -- "$code"
  xdotool key Return
  echo "Código $code escrito en la pantalla."
  ;;
ver)
  mkdir -p "$SHOTS"
  shot="$SHOTS/pantalla-$(date +%H%M%S).png"
  if import -window root "$shot" 2>/dev/null; then
    echo "Captura: $shot"
  else
    echo "No se pudo hacer la captura."
  fi
  ;;
*)
  echo "Orden desconocida: $ORDEN"
  ;;
esac
exit 0
