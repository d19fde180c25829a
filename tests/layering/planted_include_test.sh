#!/bin/sh
# The layering check passes on the tree, and fails on a copy of
# platform_linux/ with a planted include of common/routing/, naming it.
set -u
src=$1
check="$src/scripts/check-layering.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

sh "$check" "$src" || { echo "FAIL: the tree itself does not pass"; exit 1; }

cp -r "$src/platform_linux" "$tmp/platform_linux"
sh "$check" "$tmp" || { echo "FAIL: an unchanged copy does not pass"; exit 1; }

printf '#include "common/routing/protocol.h"\n' >> "$tmp/platform_linux/port_io.h"
out=$(sh "$check" "$tmp" 2>&1) && { echo "FAIL: a planted include passed"; exit 1; }
echo "$out" | grep -q 'platform_linux/port_io.h:[0-9]*:#include "common/routing/protocol.h"' \
  || { echo "FAIL: the report does not name the include: $out"; exit 1; }

# The process entry may include common/sc_main.h, no other file may.
cp "$src/platform_linux/client_socket.cpp" "$tmp/platform_linux/client_socket.cpp"
printf '#include "common/sc_main.h"\n' >> "$tmp/platform_linux/client_socket.cpp"
sed -i '/common\/routing/d' "$tmp/platform_linux/port_io.h"
sh "$check" "$tmp" 2>/dev/null && { echo "FAIL: common/sc_main.h outside the entry passed"; exit 1; }
echo "ok"
