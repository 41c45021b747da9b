#!/usr/bin/env bash
# Builds the Debian package in build-package/ and prints its path (the only line on standard
# output; the build talks on standard error).
#
# The service origin is fixed when the program is built: VANTEL_SERVICE_ORIGIN (an https origin;
# https://fichaje.vantel.es when unset). VANTEL_SERVICE_CA may name an extra CA file; the program
# reads it from that same path on every machine the package is installed on.
# Compiler and linker flags are Debian's (dpkg-buildflags, with every hardening feature).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${VANTEL_DEPS_DONE:-}" ]; then ensure_deps build; fi
as_invoking_user "${BASH_SOURCE[0]}" "$@"

BUILD="$ROOT/build-package"
ORIGIN="${VANTEL_SERVICE_ORIGIN:-https://fichaje.vantel.es}"
CA="${VANTEL_SERVICE_CA:-}"
if [ -n "$CA" ]; then CA=$(realpath "$CA"); fi

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"

{
  # Build type None: the flags are Debian's alone, as debhelper builds CMake projects.
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DVANTEL_SERVICE_ORIGIN="$ORIGIN" -DVANTEL_SERVICE_CA="$CA"
  cmake --build "$BUILD" -j"$(nproc)"
  rm -f "$BUILD"/*.deb
  (cd "$BUILD" && cpack -G DEB)
} >&2

shopt -s nullglob
debs=("$BUILD"/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "expected one package in $BUILD, found ${#debs[@]}" >&2
  exit 1
fi
echo "${debs[0]}"
