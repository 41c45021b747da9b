#!/usr/bin/env bash
# Installs what is missing, builds the demo variant in build-demo/ and runs the screen against the
# local clock-in service on 127.0.0.1:$VANTEL_DEMO_PORT (38444 unless set), whose terminal takes
# the demo's commands from a terminal or a pipe (`ayuda` lists them); scripts/demo.sh runs it.
# Ctrl-C, SIGTERM or `salir` end everything it started. Its status is 1 when a command of the
# round failed, 0 otherwise. VANTEL_DISPLAY picks the virtual display (the first free from it).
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
# `enlazar`, `ver`, `abrir` and `desenlazar` (scripts/demo_orden.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${VANTEL_DEPS_DONE:-}" ]; then ensure_deps build; fi
as_invoking_user "${BASH_SOURCE[0]}" "$@"

# The local service listens on this loopback port; another one lets two demos share a machine,
# each with a build folder of its own.
PORT="${VANTEL_DEMO_PORT:-38444}"
if ! [[ "$PORT" =~ ^[1-9][0-9]{0,4}$ ]] || ((PORT > 65535)); then
  echo "VANTEL_DEMO_PORT must be a port number (1-65535): $PORT" >&2
  exit 1
fi
BUILD="$ROOT/build-demo"
if [ "$PORT" != 38444 ]; then BUILD="$ROOT/build-demo-$PORT"; fi
CA_DIR="$BUILD/demo-ca"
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

if [ "$LOCAL" = 1 ]; then
  exec bash "$ROOT/scripts/demo.sh" "$BUILD/vantel-fichaje-pc" "$BUILD" "$PORT" "$CA_DIR"
fi
exec bash "$ROOT/scripts/demo.sh" "$BUILD/vantel-fichaje-pc" "$BUILD"
