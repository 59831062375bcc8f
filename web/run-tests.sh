#!/bin/sh
# Runs the launcher page's browser tests: installs the locked test dependencies when they
# are missing, then node's test runner over web/*.test.mjs. CHROMIUM may name the browser.
# With --install-only it installs them and runs nothing.
set -eu
cd "$(dirname "$0")"
# The browser driver refuses a Node.js older than package.json's engines say, test by
# test; this says it once, before anything is installed.
node -e '
const want = Number(require("./package.json").engines.node.replace(/^>=\s*/, "").split(".")[0]);
if (Number(process.versions.node.split(".")[0]) < want) {
  console.error(`The page tests need Node.js ${want} or newer (web/package.json), and ` +
                `${process.execPath} is ${process.version}; Debian 12 has Node.js 18. ` +
                `Install Node.js ${want} or newer.`);
  process.exit(1);
}'
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm ci --no-audit --no-fund
fi
if [ "${1:-}" = --install-only ]; then
  exit 0
fi
exec node --test "$@"
