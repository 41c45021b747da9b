#!/bin/sh
# Runs a test program on a display and a session bus of its own: a fresh Xvfb (on the first
# free display number, which Xvfb reports itself) and dbus-run-session. Ends the Xvfb it started.
set -eu
fifo_dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo_dir/display" 2>/dev/null &
xvfb=$!
read -r number <"$fifo_dir/display"
DISPLAY=":$number" NO_AT_BRIDGE=1 dbus-run-session -- "$@"
