#!/usr/bin/env bash
# Installs the Debian packages that a command of this checkout needs, on Debian 12:
#
#   deps.sh build   building the program, the demo (scripts/run.sh) and the Debian package
#                   (scripts/package.sh)
#   deps.sh test    the above and the test tools (scripts/test.sh)
#   deps.sh         the same as `test`: everything
#   deps.sh --list SET   prints the packages of SET, one a line, and installs nothing
#
# Idempotent: packages already present are left alone; safe to run again. docs/development.md
# lists both sets and what they download.
set -euo pipefail

# Building the program.
BUILD=(
  build-essential cmake pkg-config g++ ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev libbrotli-dev libglib2.0-dev
  nlohmann-json3-dev libcairo2-dev
  # the X server's screen saver and monitor power
  libx11-dev libxext-dev
  # run: the tray library is loaded at run time
  libayatana-appindicator3-1
)
# The demo: the local service (Python, openssl for its CA), a virtual display with a window
# manager and a session bus, and the commands that act on the screen for the person (xdotool;
# ImageMagick's import for «ver»; Tesseract reads the window for «desenlazar»).
DEMO=(
  python3 openssl
  xvfb openbox dbus xdotool imagemagick
  tesseract-ocr tesseract-ocr-spa
)
# The Debian package (scripts/package.sh): Debian's build flags and dpkg-shlibdeps; gnupg and
# apt-utils for signing and indexing packages.
PACKAGE=(
  dpkg-dev gnupg apt-utils
  # CPack finds the programs to give to dpkg-shlibdeps with `file`
  file
)
# The test tools (scripts/test.sh).
TEST=(
  git clang-format libgtest-dev googletest
  # end-to-end: X tools and stand-ins
  xauth wmctrl x11-utils dbus-x11
  python3-gi python3-pytest desktop-file-utils
  # end-to-end tests in parallel
  python3-pytest-xdist
  # a Wayland compositor (native Wayland)
  weston
  # real tray hosts (GNOME Shell with the AppIndicator extension, xfce4-panel) and the X idle
  # time (xset, xprintidle)
  gnome-shell gnome-shell-extension-appindicator xfce4-panel xfconf x11-xserver-utils xprintidle
  # a real segmentation fault in the screen process (a sent SIGSEGV is not one)
  gdb
  # the Debian package's checks
  appstream lintian man-db
  # network tests: a web server, a shifted clock, a proxy, network namespaces
  nginx faketime tinyproxy iproute2
)

set_packages() { # SET...: the packages of those sets into PKGS
  PKGS=()
  local set
  for set in "$@"; do
    case "$set" in
    build) PKGS+=("${BUILD[@]}" "${DEMO[@]}" "${PACKAGE[@]}") ;;
    test)
      PKGS+=("${BUILD[@]}" "${DEMO[@]}" "${PACKAGE[@]}" "${TEST[@]}")
      # Node.js for the page tests: a machine that already has node and npm keeps them
      # (some ship npm inside their own nodejs package, which conflicts with Debian's npm).
      if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
        PKGS+=(nodejs npm)
      fi
      ;;
    *)
      echo "deps.sh: unknown set $set (build or test)" >&2
      exit 2
      ;;
    esac
  done
}

if [ "${1:-}" = --list ]; then
  shift
  set_packages "${@:-test}"
  printf '%s\n' "${PKGS[@]}" | awk '!seen[$0]++'
  exit 0
fi
set_packages "${@:-test}"

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run this script as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests start nginx and tinyproxy themselves, on ports of their own. Debian starts their system
# services when it installs them: a service this script brought in is stopped and not started
# again at boot (one that was there before is left as it was).
for service in nginx tinyproxy; do
  if [[ " ${missing[*]} " == *" $service "* ]] && command -v systemctl >/dev/null 2>&1 &&
    [ -d /run/systemd/system ]; then
    systemctl disable --now "$service" >/dev/null 2>&1 || true
  fi
done
