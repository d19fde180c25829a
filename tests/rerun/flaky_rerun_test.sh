#!/bin/sh
# make's rerun rule (make test-dir, as make test runs each build) on a tiny
# CTest project with a planted flaky test, which fails on its first run only
# and only while SC_PLANT_FLAKY=1: it is named "FLAKY: planted_flaky" with
# its first failure and the run passes, but FLAKY_FAILS=1 (which .ci/run
# sets) makes the run fail; a test that fails twice fails the run and is not
# called flaky; a run with nothing planted passes quietly.
set -u
src=$1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0

cat > "$tmp/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(planted NONE)
enable_testing()
add_test(NAME steady COMMAND sh -c "exit 0")
add_test(NAME planted_flaky COMMAND sh ${CMAKE_SOURCE_DIR}/planted.sh)
add_test(NAME planted_broken COMMAND sh -c "[ \"$SC_PLANT_BROKEN\" != 1 ] || { echo broken for good; exit 1; }")
CMAKE
cat > "$tmp/planted.sh" <<'SH'
if [ "${SC_PLANT_FLAKY:-0}" = 1 ] && [ ! -e "$(dirname "$0")/ran" ]; then
    touch "$(dirname "$0")/ran"
    echo "planted: the first run fails"
    exit 1
fi
exit 0
SH
cmake -S "$tmp" -B "$tmp/build" > "$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }

# Runs the rule; $1 the exit status wanted (0 or 1), then NAME=VALUE settings.
run() {
    want=$1
    shift
    rm -f "$tmp/ran"
    # What the make running this test was given (the CI gives FLAKY_FAILS=1)
    # must not reach the rule under test.
    env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u FLAKY_FAILS -u SC_FLAKY_FAILS "$@" make -C "$src" test-dir DIR="$tmp/build" > "$tmp/out" 2>&1
    got=$?
    [ "$got" -ne 0 ] && got=1
    if [ "$got" != "$want" ]; then
        echo "FAIL: $* exited $got, not $want:"
        cat "$tmp/out"
        fail=1
    fi
}
has() {
    grep -qF -- "$1" "$tmp/out" || { echo "FAIL: no \"$1\" in:"; cat "$tmp/out"; fail=1; }
}
hasnt() {
    ! grep -qF -- "$1" "$tmp/out" || { echo "FAIL: \"$1\" in:"; cat "$tmp/out"; fail=1; }
}

run 0
hasnt "FLAKY:"
hasnt "Running the failed tests again"

run 0 SC_PLANT_FLAKY=1
has "FLAKY: planted_flaky"
has "    planted: the first run fails"
hasnt "FLAKY: steady"

run 1 SC_PLANT_FLAKY=1 FLAKY_FAILS=1
has "FLAKY: planted_flaky"
has "a flaky test fails the run"

run 1 SC_PLANT_BROKEN=1
hasnt "FLAKY:"
has "broken for good"

run 1 SC_PLANT_BROKEN=1 SC_PLANT_FLAKY=1
has "FLAKY: planted_flaky"
hasnt "FLAKY: planted_broken"

# The CI's test stages run with the rule that fails a flaky test.
grep -q '^stage test make test FLAKY_FAILS=1$' "$src/.ci/run" || { echo "FAIL: .ci/run's test stage lets a flaky test pass"; fail=1; }

[ "$fail" = 0 ] && echo "the rerun rule names and, for the CI, fails a flaky test"
exit "$fail"
