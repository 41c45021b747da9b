#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: unit
# (GoogleTest), page (node:test + jsdom) and end-to-end (the real program under Xvfb + openbox
# + a private session bus, against the local clock-in service over HTTPS).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
CA_DIR="$BUILD/test-ca"

bash "$ROOT/scripts/deps.sh"

mkdir -p "$BUILD"
# A throwaway CA and server certificate for the local service, made on this machine.
/usr/bin/python3 "$ROOT/local_service/servicio.py" --init-ca "$CA_DIR"

cmake -S "$ROOT" -B "$BUILD" -DVANTEL_WERROR=ON \
  -DVANTEL_SERVICE_ORIGIN=https://127.0.0.1:38443 \
  -DVANTEL_SERVICE_CA="$CA_DIR/ca.crt"
cmake --build "$BUILD" -j"$(nproc)"

cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" "$@"
