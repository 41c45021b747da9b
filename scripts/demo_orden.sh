#!/usr/bin/env bash
# The demo's commands that act on the screen for the person:
#   enlazar      types the pending pairing code into the screen's pairing form
#   ver          saves a screenshot of the virtual display and prints its path
#   abrir        shows the main window, as the tray's "Abrir" does (a second start of the program
#                hands over to the running one, which shows its main window)
#   desenlazar   opens the main window and presses "Desenlazar" twice, as a person would: it
#                finds the button by reading the window (OCR), presses it, and presses the
#                "¿Seguro? Pulsa otra vez" it turns into
#   mostrada ID  returns once the screen shows request ID's code (the program's log tells when);
#                the service's terminal runs it after `pedir` when she is first in line
#   fichado ID   returns once the screen shows "¡Fichaje hecho!" for request ID; run after
#                `fichar`
# `enlazar` returns once the screen has paired (or said why not), so a script of commands needs
# no pauses. Each command ends with status 0 once the screen shows what it waited for; otherwise
# it says in one line what did not happen and ends with status 1, and the demo counts it as a
# failed command.
# The local service's terminal runs it (scripts/demo.sh gives it the commands), in the demo's
# environment: DISPLAY, session bus and HOME are the demo's. The service passes the pairing code
# in VANTEL_CODIGO_ENLACE.
# Usage: demo_orden.sh PROGRAM WORK_DIR enlazar|ver|abrir|desenlazar|mostrada|fichado [ARG]
set -uo pipefail
PROGRAM=$1
WORK=$2
ORDEN=$3
ARG=${4:-}
SHOTS="$WORK/capturas"
LOG="$WORK/vantel-fichaje-pc.log"
TITLE="Vantel Fichaje · Pantalla"
ZOOM=2 # the window is read at twice its size: small text reads far better

# The main window once it is shown; waits up to $1 seconds (15).
main_window() {
  local deadline=$((SECONDS + ${1:-15})) win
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

# Whether the screen runs in this session: it owns its single-instance name on the bus. A
# program just started takes a few seconds to get there: waits up to 20 s.
running() {
  local deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:es.vantel.fichaje.pantalla.SingleInstance \
      2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

abrir() {
  # A second start hands over to the running program and ends at once; with none running it
  # would become the screen itself, so it is not started then.
  if ! running || ! timeout 30 "$PROGRAM" >/dev/null 2>&1; then
    echo "El programa no está en marcha: no hay ventana que abrir."
    return 1
  fi
}

# The words the window shows, one a line: "word<TAB>x<TAB>y" with the middle of the word in
# the window's own coordinates; words in lower case, without punctuation.
words() {
  local png
  png=$(mktemp --suffix=.png) || return 1
  if import -window "$1" -resize "$((ZOOM * 100))%" "$png" 2>/dev/null; then
    OMP_THREAD_LIMIT=1 timeout 30 tesseract "$png" - -l spa tsv 2>/dev/null |
      awk -F'\t' -v z="$ZOOM" '$1 == 5 {
        w = tolower($12); gsub(/[^a-z0-9]/, "", w)
        if (w != "") printf "%s\t%d\t%d\n", w, ($7 + $9 / 2) / z, ($8 + $10 / 2) / z }'
  fi
  rm -f "$png"
}

# Waits up to $2 seconds for the word $3 (lower case; with $4 as the next word, when given) in
# window $1; prints "x y" of its middle.
find_word() {
  local win=$1 deadline=$((SECONDS + $2)) want=$3 next=${4:-} found
  while ((SECONDS < deadline)); do
    found=$(words "$win" | awk -F'\t' -v w="$want" -v n="$next" '
      prev != "" && n != "" && $1 == n { print prev; exit }
      { prev = "" }
      $1 == w { if (n == "") { print $2, $3; exit } prev = $2 " " $3 }')
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

press() { # window x y
  xdotool windowactivate --sync "$1" >/dev/null 2>&1
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

desenlazar() {
  local win at attempt
  for attempt in 1 2 3; do
    # Opened at each attempt: a window that was ending a clock-in hides on its own when the
    # confirmation's time is over, also right after it was opened.
    abrir || return 1
    if ! win=$(main_window 5); then
      continue
    fi
    if ! at=$(find_word "$win" 10 desenlazar); then
      if find_word "$win" 1 enlaza este >/dev/null; then
        echo "La pantalla no está enlazada: no hay nada que desenlazar."
        return 1
      fi
      continue
    fi
    # shellcheck disable=SC2086 # "x y"
    press "$win" $at
    # The button asks for a second press for a few seconds: press it as soon as it shows.
    if at=$(find_word "$win" 3 pulsa otra); then
      # shellcheck disable=SC2086
      press "$win" $at
      if find_word "$win" 15 enlaza este >/dev/null; then
        echo "Pantalla desenlazada desde su ventana: vuelve a pedir un código de enlace."
        return 0
      fi
    fi
    echo "La segunda pulsación no llegó a tiempo; otra vez ($attempt)."
  done
  echo "No se pudo desenlazar desde la ventana; prueba «ver»."
  return 1
}

# Waits up to $2 seconds (0: looks once) for the program's log to hold more than $3 lines with
# the text $1 (a line of the page: it logs when it pairs, shows a code or a clock-in).
log_grows() {
  local deadline=$((SECONDS + $2)) n
  while :; do
    n=$(grep -cF -- "$1" "$LOG" 2>/dev/null)
    if ((${n:-0} > $3)); then return 0; fi
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# Returns once the screen shows request $1's code (after «pedir», when she is first in line):
# the log tells when the page paints it, and the display comes in over 0.6 s.
mostrada() {
  if log_grows " solicitud $1 mostrada" 15 0; then
    sleep 0.6
    echo "La pantalla muestra su código."
  else
    echo "La pantalla aún no muestra su código; prueba «ver»."
    return 1
  fi
}

# Returns once the screen shows "¡Fichaje hecho!" for request $1: the log tells when the page
# paints it; its heading then fades in over the next 0.8 s, and the whole stays 1.9 s, so a
# screenshot taken right after this returns catches it.
fichado() {
  if log_grows " solicitud $1 fichada" 10 0; then
    sleep 0.6
    echo "La pantalla muestra «¡Fichaje hecho!»."
  else
    echo "La pantalla no ha mostrado «¡Fichaje hecho!» (¿estaba mostrando el código de $1?)."
    return 1
  fi
}

case "$ORDEN" in
abrir)
  abrir || exit 1
  if ! main_window >/dev/null; then
    echo "La ventana principal no aparece; prueba «ver»."
    exit 1
  fi
  echo "Ventana principal abierta («ver» para verla)."
  ;;
enlazar)
  code=${VANTEL_CODIGO_ENLACE:-}
  if [ -z "$code" ]; then
    echo "No hay código de enlace pendiente: la pantalla ya está enlazada, o pide otro con «codigo»."
    exit 1
  fi
  abrir || exit 1
  if ! win=$(main_window); then
    echo "La ventana principal no aparece; prueba «ver»."
    exit 1
  fi
  # The page logs its start right before it paints the form, whose code field takes the focus:
  # keys typed before that are lost.
  if ! log_grows " page main: página iniciada" 20 0; then
    echo "La pantalla aún no muestra su formulario; prueba «ver»."
    exit 1
  fi
  paired=$(grep -cF " page main: enlazada" "$LOG" 2>/dev/null)
  failed=$(grep -cF " page main: enlace fallido" "$LOG" 2>/dev/null)
  # The code field has the focus once the pairing form is painted.
  xdotool windowactivate --sync "$win" >/dev/null 2>&1
  xdotool key --delay 30 ctrl+a BackSpace
  xdotool type --delay 40 -- "$code"
  xdotool key Return
  echo "Código $code escrito en la pantalla."
  # Returns once the screen has paired, or said why not.
  deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    if log_grows " page main: enlazada" 0 "${paired:-0}"; then
      echo "La pantalla está enlazada."
      exit 0
    fi
    if log_grows " page main: enlace fallido" 0 "${failed:-0}"; then
      echo "La pantalla no se ha enlazado: mira su mensaje con «ver»."
      exit 1
    fi
    sleep 0.1
  done
  echo "La pantalla aún no dice si se ha enlazado; prueba «ver»."
  exit 1
  ;;
desenlazar)
  desenlazar || exit 1
  ;;
mostrada)
  mostrada "$ARG" || exit 1
  ;;
fichado)
  fichado "$ARG" || exit 1
  ;;
ver)
  mkdir -p "$SHOTS"
  shot="$SHOTS/pantalla-$(date +%H%M%S-%3N).png"
  if import -window root "$shot" 2>/dev/null; then
    echo "Captura: $shot"
  else
    echo "No se pudo hacer la captura."
    exit 1
  fi
  ;;
*)
  echo "Orden desconocida: $ORDEN"
  exit 2
  ;;
esac
exit 0
