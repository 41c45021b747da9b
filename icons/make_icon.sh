#!/usr/bin/env bash
# Regenerates icons/app-icon.png from the drawing in src/desktop/app_icon.cpp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -Wall -Wextra -I"$root/src" "$root/icons/make_icon.cpp" \
    "$root/src/desktop/app_icon.cpp" $(pkg-config --cflags --libs gtk+-3.0) -o "$tmp/make_icon"
"$tmp/make_icon" "$root/icons/app-icon.png"
echo "wrote $root/icons/app-icon.png"
