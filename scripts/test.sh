#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: unit
# (GoogleTest, also under AddressSanitizer and UBSan), page (node:test + jsdom), the bridge in
# real web views, the local service, the C++ format, and end-to-end (the real program under
# Xvfb + openbox + a private session bus, against the local clock-in service over HTTPS), whose
# tests run in parallel and each say their result as they end. It ends with where the logs are.
# As root or as a user with sudo: the Debian packages are installed as root (through sudo for a
# user), the build and the tests run as the user (under sudo, as the user who called it).
# Arguments go to ctest for the layers before the end-to-end one (e.g. -R unit).
#
# VANTEL_TEST_PORT   the loopback port of the local service the test build talks to (38443)
# VANTEL_TEST_JOBS   parallel compile jobs and end-to-end workers (the number of processors)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${VANTEL_DEPS_DONE:-}" ]; then ensure_deps test; fi
as_invoking_user "${BASH_SOURCE[0]}" "$@"

PORT="${VANTEL_TEST_PORT:-38443}"
if ! [[ "$PORT" =~ ^[1-9][0-9]{0,4}$ ]] || ((PORT > 65535)); then
  echo "VANTEL_TEST_PORT must be a port number (1-65535): $PORT" >&2
  exit 1
fi
JOBS="${VANTEL_TEST_JOBS:-$(nproc)}"
if ! [[ "$JOBS" =~ ^[1-9][0-9]{0,2}$ ]]; then
  echo "VANTEL_TEST_JOBS must be a number of jobs: $JOBS" >&2
  exit 1
fi
PY=/usr/bin/python3
BUILD="$ROOT/build"
ASAN_BUILD="$ROOT/build-asan"
CA_DIR="$BUILD/test-ca"
LOGS="$BUILD/test-logs"

mkdir -p "$LOGS"
exec > >(tee "$LOGS/test.log") 2>&1

# Each end-to-end test's folders (home, runtime, every process's output under session/logs): a
# fresh folder under /tmp, whose short path leaves room for the session bus's socket path; the
# previous run's is removed.
OLD_E2E=$(cat "$LOGS/e2e-folder" 2>/dev/null || true)
if [[ "$OLD_E2E" == */vantel-e2e.* ]]; then rm -rf "$OLD_E2E"; fi
E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/vantel-e2e.XXXXXX")
echo "$E2E_TMP" >"$LOGS/e2e-folder"

START=$SECONDS
step() { printf '\n==== %s  (%dm%02ds)\n' "$1" $(((SECONDS - START) / 60)) $(((SECONDS - START) % 60)); }

# Ends a process and everything under it (a layer in the background when the script ends early).
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

where_logs() {
  local status=$?
  local pid
  for pid in ${ASAN_PID:-} ${CTEST_PID:-}; do
    if kill -0 "$pid" 2>/dev/null; then kill_tree "$pid"; fi
  done
  printf '\n==== %s after %dm%02ds\n' "$([ "$status" = 0 ] && echo "All tests passed" || echo "FAILED")" \
    $(((SECONDS - START) / 60)) $(((SECONDS - START) % 60))
  cat <<EOF
Logs:
  $LOGS/test.log   all of the above
  $CTEST_LOG   unit, page, bridge, service and format tests; $BUILD/Testing/Temporary/LastTest.log in full
  $ASAN_LOG   the ASan and UBSan build and unit tests; $ASAN_BUILD/Testing/Temporary/LastTest.log in full
  $E2E_TMP/t/   each end-to-end test's folders; session/logs/ has every process's output
  $ROOT/tests/e2e/artifacts/   screenshot and logs of each failed end-to-end test
EOF
}
trap where_logs EXIT

step "Build (warnings are errors) for the local service at https://127.0.0.1:$PORT"
# A throwaway CA and server certificate for the local service, made on this machine.
"$PY" "$ROOT/local_service/servicio.py" --init-ca "$CA_DIR"

# The unit tests once more under AddressSanitizer and UBSan, built and run in the background at
# the lowest priority while the rest is built and run: most of the end-to-end tests' time is
# waiting, and this uses what they leave. GLib's worker threads trip LeakSanitizer at exit, so
# leaks are not checked here. Optimised at -O1, the level the sanitizers' authors advise (at -O2
# one file, the bridge, alone took minutes to compile instrumented), with line tables only for
# the reports' file:line (-g1: a third less compile time than full debug information).
asan_layer() {
  renice -n 19 -p "$BASHPID" >/dev/null
  cmake -S "$ROOT" -B "$ASAN_BUILD" -DVANTEL_WERROR=ON -DVANTEL_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVANTEL_SERVICE_ORIGIN="https://127.0.0.1:$PORT" -DVANTEL_SERVICE_CA="$CA_DIR/ca.crt" &&
    cmake --build "$ASAN_BUILD" -j"$JOBS" --target unit_tests &&
    cd "$ASAN_BUILD" && ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j"$JOBS" -L unit
}
ASAN_LOG="$LOGS/asan.log"
asan_layer >"$ASAN_LOG" 2>&1 &
ASAN_PID=$!
status=0

cmake -S "$ROOT" -B "$BUILD" -DVANTEL_WERROR=ON \
  -DVANTEL_SERVICE_ORIGIN="https://127.0.0.1:$PORT" -DVANTEL_SERVICE_CA="$CA_DIR/ca.crt"
cmake --build "$BUILD" -j"$JOBS"

# The other layers run alongside the end-to-end tests, a little below their priority; what they
# print comes after.
CTEST_LOG="$LOGS/ctest.log"
(renice -n 5 -p "$BASHPID" >/dev/null && cd "$BUILD" &&
  ctest --output-on-failure -j"$JOBS" -LE e2e "$@") >"$CTEST_LOG" 2>&1 &
CTEST_PID=$!

step "End-to-end tests, $JOBS at a time (unit, page, bridge, service and format tests alongside)"
cd "$ROOT"
"$PY" -m pytest -v -p no:cacheprovider -n "$JOBS" --dist loadgroup --basetemp "$E2E_TMP/t" \
  --durations=5 tests/e2e --binary "$BUILD/vantel-fichaje-pc" --build-dir "$BUILD" ||
  status=1

step "Unit, page, bridge, service and format tests (run alongside; $CTEST_LOG)"
if ! wait "$CTEST_PID"; then
  status=1
  grep -E '\*\*\*|Failed' "$CTEST_LOG" | head -n 40
  tail -n 30 "$CTEST_LOG"
else
  grep -E "tests passed|Total Test time" "$CTEST_LOG" || true
fi

step "Unit tests under AddressSanitizer and UBSan (built and run alongside; $ASAN_LOG)"
if ! wait "$ASAN_PID"; then
  status=1
  tail -n 80 "$ASAN_LOG"
else
  grep -E "tests passed|Total Test time" "$ASAN_LOG" || true
fi

exit "$status"
