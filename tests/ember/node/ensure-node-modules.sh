#!/bin/sh
# Installs the consumer the end-to-end tests drive (emberplus-connection)
# into DIR from this folder's lockfile. Does nothing when DIR already holds
# this lockfile's modules.
set -e
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
if cmp -s "$here/package-lock.json" "$dir/node_modules/.emberd-lock" 2>/dev/null; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || sh "$here/../../../scripts/ensure-packages.sh" npm
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts
cp "$here/package-lock.json" node_modules/.emberd-lock
