#!/bin/sh
# Installs the Debian packages named on the command line that are missing.
# As root it runs apt-get itself, otherwise through sudo where that works
# without a password; failing both it prints the one line to run and fails.
missing=""
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Missing Debian packages:$missing"
if [ "$(id -u)" = 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root="sudo"
else
  echo "Run: sudo apt-get update && sudo apt-get install -y$missing"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -q && $as_root apt-get install -y -q --no-install-recommends $missing
