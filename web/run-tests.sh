#!/bin/sh
# Runs the launcher page's browser tests: installs the locked test dependencies when they
# are missing, then node's test runner over web/*.test.mjs. CHROMIUM may name the browser.
# With --install-only it installs them and runs nothing.
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm ci --no-audit --no-fund
fi
if [ "${1:-}" = --install-only ]; then
  exit 0
fi
exec node --test "$@"
