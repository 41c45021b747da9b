#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: unit
# (GoogleTest), page (node:test + jsdom) and end-to-end (the real program under Xvfb + openbox
# + a private session bus, against the local clock-in service over HTTPS).
# As root or as a user with sudo: the Debian packages are installed as root (through sudo for a
# user), the build and the tests run as the user (under sudo, as the user who called it).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${VANTEL_DEPS_DONE:-}" ]; then ensure_deps; fi
as_invoking_user "${BASH_SOURCE[0]}" "$@"

BUILD="$ROOT/build"
CA_DIR="$BUILD/test-ca"
# The local service of the end-to-end tests listens on this loopback port (the origin the test
# build is made for). Another free port lets two clones run their tests side by side.
PORT="${VANTEL_TEST_PORT:-38443}"

mkdir -p "$BUILD"
# A throwaway CA and server certificate for the local service, made on this machine.
/usr/bin/python3 "$ROOT/local_service/servicio.py" --init-ca "$CA_DIR"

cmake -S "$ROOT" -B "$BUILD" -DVANTEL_WERROR=ON \
  -DVANTEL_SERVICE_ORIGIN=https://127.0.0.1:$PORT \
  -DVANTEL_SERVICE_CA="$CA_DIR/ca.crt"
cmake --build "$BUILD" -j"$(nproc)"

# The unit tests once more under AddressSanitizer and UBSan. GLib's worker threads trip
# LeakSanitizer at exit, so leaks are not checked here.
ASAN_BUILD="$ROOT/build-asan"
cmake -S "$ROOT" -B "$ASAN_BUILD" -DVANTEL_WERROR=ON -DVANTEL_SANITIZE=ON \
  -DVANTEL_SERVICE_ORIGIN=https://127.0.0.1:$PORT \
  -DVANTEL_SERVICE_CA="$CA_DIR/ca.crt"
cmake --build "$ASAN_BUILD" -j"$(nproc)" --target unit_tests
(cd "$ASAN_BUILD" && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" -L unit)

cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" "$@"
