#!/bin/sh
# Runs the screen page's tests (node's test runner + jsdom + fake timers).
# Installs the locked packages first when node_modules is missing or older
# than package-lock.json.
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
  touch node_modules
fi
exec node --test ./*.test.js
