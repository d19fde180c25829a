#!/bin/sh
# Installs puppeteer-core for the browser tests into DIR (default: beside
# this script) from the lockfile, without any browser download: the tests
# use Debian's chromium. Does nothing when DIR already holds this lockfile's
# modules.
set -e
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$here}
mkdir -p "$dir"
if [ -f "$dir/node_modules/.webpanel-lock" ] && cmp -s "$here/package-lock.json" "$dir/node_modules/.webpanel-lock"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  sh "$here/../../scripts/ensure-packages.sh" npm
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts
cp "$here/package-lock.json" node_modules/.webpanel-lock
