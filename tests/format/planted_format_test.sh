#!/bin/sh
# scripts/check-format.sh on small repositories that use the tree's
# .clang-format: it passes where nothing is touched or only formatted lines
# are, fails naming the file when a touched C or C++ line is badly formatted
# (committed on a branch or not committed yet), leaves untouched lines,
# moved ones among them, and other files alone, and passes saying so without a repository or
# clang-format.
set -u
src=$1
check="$src/scripts/check-format.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_CEILING_DIRECTORIES
export GIT_CEILING_DIRECTORIES="$tmp"  # a case without .git must not find an outer repository
fail=0

command -v clang-format >/dev/null 2>&1 && command -v git >/dev/null 2>&1 \
  || { echo "no clang-format or git here: nothing to show"; exit 77; }

git_() { git -c user.name=test -c user.email=test@localhost -c init.defaultBranch=main "$@"; }
bad='int   g_bad=1 ;'

# main: a formatted file and one with a badly formatted line nobody touches.
base="$tmp/base"
mkdir -p "$base"
cp "$src/.clang-format" "$base/"
printf '#include <stdio.h>\n\nint Twice(int x)\n{\n    return 2 * x;\n}\n' > "$base/a.cpp"
printf 'int   g_old=0 ;\nint g_fine = 0;\n' > "$base/legacy.cpp"
(cd "$base" && git_ init -q && git_ add . && git_ commit -qm base) || { echo "FAIL: no base repository"; exit 1; }

# What each case does to a copy of main before the check runs.
touch_nothing() { :; }
add_formatted_line() { echo 'int g_count = 0;' >> a.cpp; }
add_bad_line() { echo "$bad" >> a.cpp; }
commit_bad_line_on_branch() { git_ checkout -q -b feature && add_bad_line && git_ commit -qam bad; }
change_beside_untouched_bad_line() { echo 'int g_new = 0;' >> legacy.cpp && git_ commit -qam fine; }
bad_line_in_other_file() { echo "$bad" > notes.txt && git_ add notes.txt && git_ commit -qm notes; }
bad_line_without_main() { git_ branch -m main trunk && add_bad_line; }
move_file_with_untouched_bad_line() { git_ checkout -q -b feature && mkdir moved && git_ mv legacy.cpp moved/ && git_ commit -qm moved; }
move_file_and_add_bad_line() { git_ mv legacy.cpp moved.cpp && echo "$bad" >> moved.cpp; }
no_repository() { rm -rf .git && add_bad_line; }
no_clang_format() { add_bad_line; }

# case                              status  what the output says              CLANG_FORMAT
cases='
touch_nothing                       0       are formatted                     clang-format
add_formatted_line                  0       are formatted                     clang-format
add_bad_line                        1       ^diff --git a/a.cpp               clang-format
commit_bad_line_on_branch           1       ^diff --git a/a.cpp               clang-format
change_beside_untouched_bad_line    0       are formatted                     clang-format
bad_line_in_other_file              0       are formatted                     clang-format
bad_line_without_main               1       no main branch                    clang-format
move_file_with_untouched_bad_line   0       are formatted                     clang-format
move_file_and_add_bad_line          1       ^diff --git a/moved.cpp           clang-format
no_repository                       0       skipped: .* not in a git          clang-format
no_clang_format                     0       skipped: no no-such-clang-format  no-such-clang-format
'
echo "$cases" | while read -r name want pattern; do
  [ -n "$name" ] || continue
  formatter=${pattern##* }
  pattern=${pattern% *}
  pattern=$(echo "$pattern" | sed 's/ *$//')
  dir="$tmp/$name"
  cp -r "$base" "$dir"
  (cd "$dir" && $name) || { echo "FAIL: $name: could not set the case up"; continue; }
  out=$(cd "$dir" && CLANG_FORMAT=$formatter FORMAT_BASE= sh "$check" 2>&1)
  status=$?
  [ "$status" = "$want" ] || echo "FAIL: $name: status $status, not $want: $out"
  echo "$out" | grep -q -- "$pattern" || echo "FAIL: $name: the output does not say \"$pattern\": $out"
done | grep . && fail=1

exit $fail
