#!/bin/sh
# Runs the CTest tests of a build folder (the other arguments go to ctest),
# then each test that failed once more on its own, after the rest.
#
# A test that passes only on its rerun is flaky, which is a fault to mend
# (in the test or in the code): each is named on a line "FLAKY: <test>",
# followed by the output of its first, failed run. On a developer's machine
# (loaded, perhaps) the run still passes when every rerun passes; with
# SC_FLAKY_FAILS=1, as the CI runs it, a flaky test fails the run.
#
#   sh scripts/ctest-rerun.sh BUILD [CTEST-ARGS...]
set -u
dir=${1:?usage: ctest-rerun.sh BUILD [CTEST-ARGS...]}
shift
cd "$dir" || exit 2
tmp=Testing/Temporary
failedList=$tmp/LastTestsFailed.log
firstLog=$tmp/FirstRun.log
rm -f "$failedList"

ctest --output-on-failure "$@" && exit 0
[ -s "$failedList" ] || exit 1  # ctest itself failed: nothing to run again
cp "$tmp/LastTest.log" "$firstLog"
failed=$(sed 's/^[0-9]*://' "$failedList")

echo "Running the failed tests again, one at a time:"
ctest --rerun-failed --output-on-failure
rerun=$?
still=""
[ "$rerun" -ne 0 ] && [ -s "$failedList" ] && still=$(sed 's/^[0-9]*://' "$failedList")

flaky=0
for t in $failed; do
    printf '%s\n' "$still" | grep -qxF "$t" && continue
    flaky=$((flaky + 1))
    echo "FLAKY: $t"
    # Its first run's output, as CTest kept it (the last lines of a long one).
    awk -v t="$t" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { mine = (substr($0, index($0, ": ") + 2) == t); out = 0; next }
        mine && /^<end of output>$/ { out = 0; mine = 0; next }
        mine && out { print }
        mine && /^Output:$/ { getline; out = 1 }
    ' "$firstLog" | tail -n 60 | sed 's/^/    /'
done

if [ "$flaky" -gt 0 ]; then
    echo "$flaky test(s) passed only when run again: FLAKY above."
    if [ "${SC_FLAKY_FAILS:-0}" = 1 ]; then
        echo "SC_FLAKY_FAILS=1: a flaky test fails the run."
        exit 1
    fi
fi
exit "$rerun"
