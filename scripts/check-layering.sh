#!/bin/sh
# Fails, naming each offending line, when a file of a room includes a file of
# the tree that its room may not use: a room may include its own files and
# those of every room it reaches through its uses in cmake/rooms.txt, and the
# folders outside the rooms that its line names. Also fails when rooms.txt
# itself has a room use one that is not on a line above (a circle).
#   check-layering.sh [SOURCE_ROOT]
root=${1:-.}
rooms="$root/cmake/rooms.txt"
[ -f "$rooms" ] || { echo "check-layering: no $rooms" >&2; exit 2; }
cd "$root" || exit 2

# Every file of every room path, then its root-relative includes.
paths=$(awk '($1 == "room" || $1 == "program") { for (i = 3; i <= NF && $i != ":"; i++) print $i }' cmake/rooms.txt)
files=$(for p in $paths; do
  if [ -d "$p" ]; then
    find "$p" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \)
  elif [ -f "$p" ]; then
    echo "$p"
  fi
done | sort -u)
[ -n "$files" ] || { echo "check-layering: no files in the rooms of $rooms" >&2; exit 2; }
# Top-level folders of the tree: an include under one of them is the tree's own.
tops=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name 'build*' | sed 's|^\./||')

# shellcheck disable=SC2086
grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $files | awk -v tops="$tops" '
function owner(path,    i, best, len) {
    best = ""; len = 0
    for (i = 1; i <= npaths; i++) {
        if ((path == ppath[i] || (ppath[i] ~ /\/$/ && index(path, ppath[i]) == 1)) && length(ppath[i]) > len) {
            best = proom[i]; len = length(ppath[i])
        }
    }
    return best
}
function reach(r, target,    i, u) {  # does room r reach target through its uses?
    if (r == target) return 1
    for (i = 1; i <= nuses[r]; i++) {
        u = use[r, i]
        if (u !~ /\/$/ && reach(u, target)) return 1
    }
    return 0
}
function folder_ok(r, path,    i, u) {  # a folder outside the rooms that r or a room below names
    for (i = 1; i <= nuses[r]; i++) {
        u = use[r, i]
        if (u ~ /\/$/ ? index(path, u) == 1 : folder_ok(u, path)) return 1
    }
    return 0
}
BEGIN {
    n = split(tops, t, "\n")
    for (i = 1; i <= n; i++) top[t[i]] = 1
    while ((getline line < "cmake/rooms.txt") > 0) {
        nw = split(line, w, /[ \t]+/)
        if (w[1] != "room" && w[1] != "program") continue
        r = w[2]; seen = 0
        for (i = 3; i <= nw; i++) {
            if (w[i] == ":") { seen = 1; continue }
            if (!seen) { ppath[++npaths] = w[i]; proom[npaths] = r; continue }
            use[r, ++nuses[r]] = w[i]
            if (w[i] !~ /\/$/ && !(w[i] in defined)) {
                printf "layering: cmake/rooms.txt: %s uses %s, which is not a room above its line\n", r, w[i] > "/dev/stderr"
                bad = 1
            }
        }
        defined[r] = 1
    }
}
{
    # file:line:text
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    lineno = rest; sub(/:.*/, "", lineno)
    text = substr(rest, length(lineno) + 2)
    inc = text; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    while (inc ~ /^\.\.\//) sub(/^\.\.\//, "", inc)
    first = inc; sub(/\/.*/, "", first)
    if (!(first in top) || inc == first) next  # not a file of the tree
    from = owner(file); to = owner(inc)
    if (to == "") {
        if (folder_ok(from, inc)) next
        printf "layering: %s:%s:%s: %s/ is outside the rooms and room %s does not name it\n", file, lineno, text, first, from > "/dev/stderr"
        bad = 1
    } else if (!reach(from, to)) {
        printf "layering: %s:%s:%s: room %s may not use room %s\n", file, lineno, text, from, to > "/dev/stderr"
        bad = 1
    }
}
END { exit bad ? 1 : 0 }'
