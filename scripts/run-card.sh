#!/bin/sh
# make run: the controller on a copy of the sample card root (examples/card),
# with whichever stand-ins of sim/ this build has. The copy lives in
# BUILD/run-card; its configuration is refreshed from the sample each run,
# while the crosspoint store under it survives from one run to the next.
set -e
build=${1:-build}
bin="$build/bin"
root="$build/run-card"
mkdir -p "$root"
cp -R examples/card/. "$root/"

pids=""
cleanup() { [ -n "$pids" ] && kill $pids 2>/dev/null; wait 2>/dev/null; }
trap cleanup EXIT INT TERM

if [ -x "$bin/fpgasim" ]; then
  "$bin/fpgasim" --root "$root" &
  pids="$pids $!"
fi
if [ -x "$bin/routersim" ]; then
  "$bin/routersim" &
  pids="$pids $!"
fi

echo "switchctl on card root $root (Ctrl-C stops it)"
"$bin/switchctl" --root "$root"
