#!/bin/sh
# Prints the controller's room graph from cmake/rooms.txt, lowest room first:
# each room's level (0 for a room that uses none, else one above the highest
# room it uses), its folders and files, and the rooms it uses. Ends with
# "no circle", or fails naming a use of a room that is not listed above.
#   room-graph.sh [SOURCE_ROOT]
root=${1:-.}
rooms="$root/cmake/rooms.txt"
[ -f "$rooms" ] || { echo "room-graph: no $rooms" >&2; exit 2; }
awk '
$1 == "room" || $1 == "program" {
    r = $2; paths = ""; uses = ""; level = 0; seen = 0
    for (i = 3; i <= NF; i++) {
        if ($i == ":") { seen = 1; continue }
        if (!seen) { paths = paths (paths == "" ? "" : " ") $i; continue }
        if ($i ~ /\/$/) { uses = uses (uses == "" ? "" : ", ") $i " (outside the rooms)"; continue }
        uses = uses (uses == "" ? "" : ", ") $i
        if (!($i in lvl)) { printf "circle: %s uses %s, which is not a room above it\n", r, $i; bad = 1; continue }
        if (lvl[$i] + 1 > level) level = lvl[$i] + 1
    }
    lvl[r] = level
    printf "%-9s %-10s level %2d  %s\n", $1, r, level, paths
    if (uses != "") printf "%32s uses %s\n", "", uses
}
END {
    if (bad) exit 1
    print "no circle: every room uses only rooms listed above it"
}' "$rooms"
