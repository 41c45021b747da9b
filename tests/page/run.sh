#!/bin/sh
# Runs the screen page's tests (node's test runner + jsdom + fake timers).
# Installs the locked packages first when node_modules is missing or older
# than package-lock.json. npm keeps its cache and logs in npm_config_cache
# (ctest sets it inside the build folder; by hand: tests/page/.npm-cache),
# never in the home folder.
set -eu
cd "$(dirname "$0")"
export npm_config_cache="${npm_config_cache:-$PWD/.npm-cache}"
export npm_config_update_notifier=false
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
  touch node_modules
fi
exec node --test ./*.test.js
