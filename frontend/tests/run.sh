#!/bin/bash
# Runs the page tests: Debian's Chromium driven by playwright-core against
# the real serve-ui. Skips (exit 77) when the browser or the node packages
# cannot be had.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
if [ ! -x /usr/bin/chromium ]; then
  echo "page tests skipped: /usr/bin/chromium is missing (apt-get install chromium)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "page tests skipped: node and npm are missing (apt-get install nodejs npm)"
  exit 77
fi
# npm ci wipes node_modules first, so run it only when the lock changed since
# the last install; from the local cache when it can.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if ! npm ci --prefer-offline --no-audit --no-fund >/tmp/qorv-npm-ci.log 2>&1; then
    cat /tmp/qorv-npm-ci.log
    echo "page tests skipped: npm ci failed (see above)"
    exit 77
  fi
fi
if [ ! -d node_modules/playwright-core ]; then
  echo "page tests skipped: node_modules/playwright-core is missing"
  exit 77
fi
exec node --test --test-concurrency=1 tests/
