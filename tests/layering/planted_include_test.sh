#!/bin/sh
# The layering check passes on the tree, and fails on a copy with one
# include planted in a room that may not use what it names, naming the line:
# one case per room of cmake/rooms.txt (a room without a case fails this
# test), then a room list whose order makes a circle.
set -u
src=$1
check="$src/scripts/check-layering.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0

sh "$check" "$src" || { echo "FAIL: the tree itself does not pass"; exit 1; }

# The rooms' folders and the room list; the other top-level folders only need
# to exist for an include of them to count as one of the tree's.
mkdir -p "$tmp/cmake" "$tmp/tests" "$tmp/sim"
cp "$src/cmake/rooms.txt" "$tmp/cmake/"
for top in $(awk '($1 == "room" || $1 == "program") { for (i = 3; i <= NF && $i != ":"; i++) { sub(/\/.*/, "", $i); print $i } }' \
             "$src/cmake/rooms.txt" | sort -u); do
  cp -r "$src/$top" "$tmp/$top"
done
sh "$check" "$tmp" || { echo "FAIL: an unchanged copy does not pass"; exit 1; }

# room       file the include is planted in                  what it includes
cases='
base         common/base/sc_types.h                          platform_linux/port_io.h
platform     platform_linux/port_io.h                        common/routing/protocol.h
platform     platform_linux/client_socket.cpp                common/sc_main.h
codec        kesl/parser.h                                   config/sc_config.h
names        panel/name_table.h                              panel/panel.h
syscfg       syscfg/syscfg_notify_mgr.h                      config/sc_config.h
config       config/router_io_parser.h                       common/routing/router_map.h
routing      common/routing/protocol_manager.h               common/protocols/protocol_table.h
zelnor       common/protocols/zelnor/zelnor_link.h           common/system/config_manager.h
probel       common/protocols/probel/probel2_protocol.h      panel/panel.h
panel        panel/panel.cpp                                 common/system/config_provider.h
system       common/system/config_manager.cpp                common/protocols/zelnor/zelnor_advanced_protocol.h
vebus        common/vebus/vebus_dumb_protocol.h              common/protocols/protocol_table.h
zire         common/zire/raziv_protocol.cpp                  common/system/config_provider.h
protocols    common/protocols/protocol_table.cpp             menus/menu_manager.h
menus        menus/menu_manager.cpp                          common/protocols/protocol_table.h
card         common/sc_main.cpp                              tests/support/harness.h
switchctl    platform_linux/platform_main.cpp                sim/fpgasim/fpga_model.h
'
for room in $(awk '$1 == "room" || $1 == "program" { print $2 }' "$src/cmake/rooms.txt"); do
  echo "$cases" | awk -v r="$room" '$1 == r { found = 1 } END { exit !found }' \
    || { echo "FAIL: no planted include for room $room"; fail=1; }
done

echo "$cases" | while read -r room file include; do
  [ -n "$room" ] || continue
  cp "$src/$file" "$tmp/$file.orig"
  printf '#include "%s"\n' "$include" >> "$tmp/$file"
  out=$(sh "$check" "$tmp" 2>&1) && echo "FAIL: $room: an include of $include in $file passed"
  echo "$out" | grep -q "^layering: $file:[0-9]*:#include \"$include\":" \
    || echo "FAIL: $room: the report does not name the include of $include in $file: $out"
  mv "$tmp/$file.orig" "$tmp/$file"
done | grep . && fail=1

# A room that uses one listed below its own line would close a circle.
sed 's/^room     base       common\/base\/  *:$/room base common\/base\/ : card/' "$src/cmake/rooms.txt" > "$tmp/cmake/rooms.txt"
out=$(sh "$check" "$tmp" 2>&1) && { echo "FAIL: a room list with a circle passed"; fail=1; }
echo "$out" | grep -q "base uses card, which is not a room above its line" \
  || { echo "FAIL: the report does not name the circle: $out"; fail=1; }

[ "$fail" = 0 ] && echo "ok"
exit "$fail"
