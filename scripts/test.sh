#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: unit
# (GoogleTest, also under AddressSanitizer and UBSan), page (node:test + jsdom), the bridge in
# real web views, the local service, the C++ format, and end-to-end (the real program under
# Xvfb + openbox + a private session bus, against the local clock-in service over HTTPS), whose
# tests run in parallel and each say their result as they end. It ends with where the logs are.
# As root or as a user with sudo: the Debian packages are installed as root (through sudo for a
# user), the build and the tests run as the user (under sudo, as the user who called it).
#
#   test.sh [CTEST_ARGUMENT...] [-- PYTEST_ARGUMENT...]
#
# Arguments go to ctest for the layers other than the end-to-end one (e.g. -R Scope); after
# `--`, to pytest for the end-to-end layer: files or tests of tests/e2e (test_linked.py,
# test_linked.py::test_x) and options (-k two_presses); without a file, all of tests/e2e.
#
# VANTEL_TEST_PORT   the loopback port of the local service the test build talks to (38443)
# VANTEL_TEST_JOBS   parallel compile jobs and end-to-end workers (the number of processors)
# VANTEL_TEST_SKIP   layers not to run, separated by commas or spaces: unit, asan, page, bridge,
#                    service, format, e2e (e.g. VANTEL_TEST_SKIP=asan,e2e)
# VANTEL_DISPLAY     the first X display number the tests' virtual displays may take
#
# HOME is build/test-home during the run (the person's npm and git settings are still read):
# each layer keeps its files in its own build folder, and the run fails when anything shows up
# there, so nothing a test writes lands in the person's home.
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

# The layers to leave out, and the ctest labels of those that ctest runs.
declare -A SKIP=()
skip_list=${VANTEL_TEST_SKIP:-}
for layer in ${skip_list//,/ }; do
  case "$layer" in
  unit | asan | page | bridge | service | format | e2e) SKIP[$layer]=1 ;;
  *)
    echo "VANTEL_TEST_SKIP: unknown layer $layer (unit, asan, page, bridge, service, format, e2e)" >&2
    exit 1
    ;;
  esac
done
CTEST_EXCLUDE=e2e
CTEST_LAYERS=0
for layer in unit page bridge service format; do
  label=$layer
  if [ "$layer" = format ]; then label=lint; fi
  if [ -n "${SKIP[$layer]:-}" ]; then
    CTEST_EXCLUDE+="|$label"
  else
    CTEST_LAYERS=1
  fi
done

# Arguments: ctest's, then after `--` pytest's. A file or test of tests/e2e may be named
# relative to that folder; paths are made absolute, since pytest runs from the checkout.
CTEST_ARGS=()
E2E_ARGS=()
e2e_paths=0
after=0
for arg in "$@"; do
  if [ "$after" = 0 ]; then
    if [ "$arg" = -- ]; then after=1; else CTEST_ARGS+=("$arg"); fi
    continue
  fi
  path=${arg%%::*}
  rest=${arg#"$path"}
  if [[ "$arg" != -* ]] && [ -n "$path" ] && [ -e "$ROOT/tests/e2e/$path" ]; then
    E2E_ARGS+=("$ROOT/tests/e2e/$path$rest")
    e2e_paths=1
  elif [[ "$arg" != -* ]] && [ -n "$path" ] && [ -e "$path" ]; then
    E2E_ARGS+=("$(realpath "$path")$rest")
    e2e_paths=1
  else
    E2E_ARGS+=("$arg") # an option, or an option's value (-k two_presses)
  fi
done
if [ "$e2e_paths" = 0 ]; then E2E_ARGS+=("$ROOT/tests/e2e"); fi
PY=/usr/bin/python3
BUILD="$ROOT/build"
ASAN_BUILD="$ROOT/build-asan"
CA_DIR="$BUILD/test-ca"
LOGS="$BUILD/test-logs"

mkdir -p "$LOGS"
exec > >(tee "$LOGS/test.log") 2>&1

# A home for the run, empty at its start: a layer that writes into the home shows up there.
TEST_HOME="$BUILD/test-home"
rm -rf "$TEST_HOME"
mkdir -p "$TEST_HOME"
if [ -f "$HOME/.npmrc" ]; then export npm_config_userconfig="${npm_config_userconfig:-$HOME/.npmrc}"; fi
if [ -f "$HOME/.gitconfig" ]; then export GIT_CONFIG_GLOBAL="${GIT_CONFIG_GLOBAL:-$HOME/.gitconfig}"; fi
export HOME="$TEST_HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME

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
if [ -z "${SKIP[asan]:-}" ]; then
  asan_layer >"$ASAN_LOG" 2>&1 &
  ASAN_PID=$!
fi
status=0

cmake -S "$ROOT" -B "$BUILD" -DVANTEL_WERROR=ON \
  -DVANTEL_SERVICE_ORIGIN="https://127.0.0.1:$PORT" -DVANTEL_SERVICE_CA="$CA_DIR/ca.crt"
cmake --build "$BUILD" -j"$JOBS"

# The other layers run alongside the end-to-end tests, a little below their priority; what they
# print comes after.
CTEST_LOG="$LOGS/ctest.log"
if [ "$CTEST_LAYERS" = 1 ]; then
  (renice -n 5 -p "$BASHPID" >/dev/null && cd "$BUILD" &&
    ctest --output-on-failure -j"$JOBS" -LE "^($CTEST_EXCLUDE)\$" "${CTEST_ARGS[@]}") >"$CTEST_LOG" 2>&1 &
  CTEST_PID=$!
fi

cd "$ROOT"
if [ -z "${SKIP[e2e]:-}" ]; then
  step "End-to-end tests, $JOBS at a time (the other layers alongside)"
  "$PY" -m pytest -v -p no:cacheprovider -n "$JOBS" --dist loadgroup --basetemp "$E2E_TMP/t" \
    --durations=5 "${E2E_ARGS[@]}" --binary "$BUILD/vantel-fichaje-pc" --build-dir "$BUILD" ||
    status=1
fi

if [ -n "${CTEST_PID:-}" ]; then
  step "Unit, page, bridge, service and format tests (run alongside; $CTEST_LOG)"
  if ! wait "$CTEST_PID"; then
    status=1
    grep -E '\*\*\*|Failed' "$CTEST_LOG" | head -n 40
    tail -n 30 "$CTEST_LOG"
  else
    grep -E "tests passed|Total Test time" "$CTEST_LOG" || true
  fi
fi

if [ -n "${ASAN_PID:-}" ]; then
  step "Unit tests under AddressSanitizer and UBSan (built and run alongside; $ASAN_LOG)"
  # It may still be building: a line now and then says where it is.
  while kill -0 "$ASAN_PID" 2>/dev/null; do
    printf '  still running (%dm%02ds): %s\n' $(((SECONDS - START) / 60)) $(((SECONDS - START) % 60)) \
      "$(grep -E '^\[ *[0-9]+%\]|Test +#' "$ASAN_LOG" | tail -n 1 | cut -c1-90)"
    for _ in $(seq 15); do
      kill -0 "$ASAN_PID" 2>/dev/null || break
      sleep 1
    done
  done
  if ! wait "$ASAN_PID"; then
    status=1
    tail -n 80 "$ASAN_LOG"
  else
    grep -E "tests passed|Total Test time" "$ASAN_LOG" || true
  fi
fi

# Nothing may have written into the home: every layer keeps its files in its build folder.
step "The home folder ($TEST_HOME) left as it was"
leaked=$(cd "$TEST_HOME" && find . -mindepth 1 -maxdepth 4 | sort | head -n 40)
if [ -n "$leaked" ]; then
  status=1
  echo "FAILED: the tests wrote into the home folder (the person's own, outside this run):"
  echo "$leaked"
else
  echo "nothing written there"
fi

exit "$status"
