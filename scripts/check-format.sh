#!/bin/sh
# Fails when a C or C++ line that the change touches is not as clang-format
# (.clang-format of its folder) would write it, and prints the diff that
# would mend it. The change is everything since the merge base with main:
# commits of the branch and what is not committed yet (files git does not
# track yet are not looked at). Lines nobody touched are never checked, so
# the tree need not be reformatted.
#   check-format.sh [--base REV] [TREE]
#   check-format.sh --measure [TREE]   how many lines of the whole tree
#                                      clang-format would change (checks nothing)
# Without a git repository, git, clang-format or git-clang-format it says so
# and passes. CLANG_FORMAT names the clang-format to use (default
# clang-format); FORMAT_BASE, or --base, the revision to compare with.
base=${FORMAT_BASE:-}
measure=false
if [ "${1:-}" = "--measure" ]; then
  measure=true
  shift
elif [ "${1:-}" = "--base" ]; then
  base=${2:-}
  shift 2
fi
tree=${1:-.}
extensions=c,h,cpp,cc,hpp
clang_format=${CLANG_FORMAT:-clang-format}

skip() {
  echo "format check skipped: $1"
  exit 0
}

if $measure; then
  cd "$tree" || exit 2
  command -v "$clang_format" >/dev/null 2>&1 || { echo "no $clang_format on this machine" >&2; exit 2; }
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.h' '*.cpp' '*.cc' '*.hpp')
  else
    files=$(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.cc' \
            -o -name '*.hpp' \) -print)
  fi
  for f in $files; do
    total=$(wc -l < "$f")
    changed=$("$clang_format" "$f" | diff "$f" - | grep -c '^<')
    echo "$changed $total"
  done | awk '{ c += $1; t += $2 } END { printf "format: %d of %d lines of C and C++ (%.1f%%) are not as clang-format would write them\n", c, t, t ? 100 * c / t : 0 }'
  exit 0
fi

command -v git >/dev/null 2>&1 || skip "no git on this machine"
cd "$tree" 2>/dev/null || skip "no folder $tree"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "$tree is not in a git repository"
git rev-parse --verify -q "HEAD^{commit}" >/dev/null || skip "the repository has no commit yet"
command -v "$clang_format" >/dev/null 2>&1 || skip "no $clang_format on this machine"
git_clang_format=$(command -v git-clang-format 2>/dev/null || command -v git-clang-format-14 2>/dev/null) \
  || skip "no git-clang-format on this machine"

if [ -z "$base" ]; then
  for ref in main origin/main; do
    if git rev-parse --verify -q "$ref^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$ref" 2>/dev/null) && break
    fi
  done
  if [ -z "$base" ]; then
    base=HEAD
    echo "format check: no main branch here; checking what is not committed yet"
  fi
fi
git rev-parse --verify -q "$base^{commit}" >/dev/null || { echo "format check: no revision $base" >&2; exit 2; }

# git-clang-format sees a moved file as all new. Compare a moved file with the
# one it was moved from instead, so that moving code never asks for its
# untouched lines: the base becomes the base's tree with each such file under
# its new name (a commit on no branch).
moves=$(git diff -M --diff-filter=R --name-status "$base" -- 2>/dev/null | cut -f2,3)
if [ -n "$moves" ]; then
  scratch=$(mktemp -d) || exit 2
  index=$scratch/index
  tab=$(printf '\t')
  GIT_INDEX_FILE=$index git read-tree "$base" &&
    echo "$moves" | while IFS=$tab read -r from to; do
      entry=$(git ls-tree "$base" -- "$from")
      printf '0 0000000000000000000000000000000000000000\t%s\n' "$from"
      printf '%s\t%s\n' "${entry%%$tab*}" "$to"
    done | GIT_INDEX_FILE=$index git update-index --index-info &&
    tree=$(GIT_INDEX_FILE=$index git write-tree) &&
    base=$(echo "moved files" | git -c user.name=check-format -c user.email=check-format@localhost \
      commit-tree "$tree" -p "$base")
  status=$?
  rm -rf "$scratch"
  [ $status -eq 0 ] || { echo "format check: could not follow the moved files" >&2; exit 2; }
fi

# git-clang-format builds its trees in one fixed index file of the git
# folder, so two checks of one checkout take turns; and it exits 0 whether or
# not it printed a diff.
set -- "$git_clang_format" --binary "$(command -v "$clang_format")" --extensions "$extensions" --diff "$base"
if command -v flock >/dev/null 2>&1; then
  set -- flock "$(git rev-parse --git-dir)/format-check.lock" "$@"
fi
out=$("$@" 2>&1)
status=$?
short=$(git rev-parse --short "$base")
if [ $status -ne 0 ]; then
  echo "$out" >&2
  echo "format check: git-clang-format failed ($status)" >&2
  exit 2
fi
if echo "$out" | grep -q '^diff '; then
  echo "$out"
  echo "format check: the changed lines above are not formatted; to mend them:"
  echo "  git clang-format --extensions $extensions $short"
  exit 1
fi
echo "format check: the lines changed since $short are formatted"
