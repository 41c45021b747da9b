#!/bin/sh
# Runs a test program on a display and a session bus of its own: a fresh Xvfb and
# dbus-run-session. The display is the first free one from VANTEL_DISPLAY on (a number, or
# :number) when that is set, else the first free one Xvfb finds itself. The program gets a home
# of its own, bridge-home/ in the working folder (ctest's build folder), emptied first: what the
# web views keep (data, cache) stays out of the user's home. Ends the Xvfb it started.
set -eu
work=$(mktemp -d)
xvfb=
trap 'if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

first=${VANTEL_DISPLAY:-}
first=${first#:}
case "$first" in
*[!0-9]*)
  echo "VANTEL_DISPLAY must be an X display number (50 or :50): $VANTEL_DISPLAY" >&2
  exit 1
  ;;
esac
n=$first
while :; do
  rm -f "$work/display"
  mkfifo "$work/display"
  Xvfb ${first:+":$n"} -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
    3>"$work/display" 2>"$work/xvfb.err" &
  xvfb=$!
  number=
  read -r number <"$work/display" || true
  [ -n "$number" ] && break
  wait "$xvfb" || true
  xvfb=
  # A display another X server holds is refused: the next one, within a hundred.
  if [ -z "$first" ] || [ $((n - first)) -ge 99 ]; then
    echo "Xvfb did not start${first:+ on any display from :$first to :$n}:" >&2
    cat "$work/xvfb.err" >&2
    exit 1
  fi
  n=$((n + 1))
done

home="$PWD/bridge-home"
rm -rf "$home"
mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
  DISPLAY=":$number" NO_AT_BRIDGE=1 dbus-run-session -- "$@"
