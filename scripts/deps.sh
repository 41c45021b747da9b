#!/usr/bin/env bash
# Installs what building, running and testing the shop screen needs on Debian 12.
# Idempotent: packages already present are left alone; safe to run again.
set -euo pipefail

PKGS=(
  # build
  build-essential cmake pkg-config g++ git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev libbrotli-dev libglib2.0-dev
  nlohmann-json3-dev libcairo2-dev libgtest-dev googletest clang-format
  # run: the tray library is loaded at run time
  libayatana-appindicator3-1
  # tests: X server, window manager, session bus, X tools, stand-ins
  xvfb xauth xdotool wmctrl x11-utils openbox dbus dbus-x11 imagemagick
  # tests: a Wayland compositor (native Wayland)
  weston
  # tests: real tray hosts (GNOME Shell with the AppIndicator extension, xfce4-panel) and the
  # X idle time (xset, xprintidle)
  gnome-shell gnome-shell-extension-appindicator xfce4-panel xfconf x11-xserver-utils xprintidle
  # build: the X server's screen saver and monitor power
  libx11-dev libxext-dev
  python3 python3-gi python3-pytest openssl desktop-file-utils
  # tests: end-to-end tests in parallel
  python3-pytest-xdist
  # tests: reading the windows back as a person sees them (OCR)
  tesseract-ocr tesseract-ocr-spa
  # tests: a real segmentation fault in the screen process (a sent SIGSEGV is not one)
  gdb
  # the Debian package (scripts/package.sh) and its checks
  dpkg-dev appstream lintian man-db
  # the signed apt repository (scripts/package.sh): apt-ftparchive, and gpg to sign it
  apt-utils gpg
)
# Node.js for the page tests: a machine that already has node and npm keeps them
# (some ship npm inside their own nodejs package, which conflicts with Debian's npm).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PKGS+=(nodejs npm)
fi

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
