#!/bin/sh
# make run SAMPLE=slave|krt: a controller on the Vebus line under fpgasim,
# with vebussim playing the other devices on the bus:
#   slave  the card at 0x12 answering vebussim as the bus master;
#   krt    the card at 0x01 as master of two simulated KRT routers (5, 6),
#          which print every crosspoint its broadcasts set.
# The working card root is BUILD/run-vebus-KIND, refreshed from the sample.
# Ctrl-C, or SIGTERM to this script (make stop), stops the card and the
# stand-ins and ends with status 0; BUILD/run.pid names this script while it
# runs.
set -e
build=${1:-build}
kind=${2:-slave}
bin="$build/bin"
case "$kind" in
  slave) sample=examples/vebus_slave; role="master 12" ;;
  krt)   sample=examples/vebus_krt; role="krt 5 6" ;;
  *) echo "SAMPLE is slave or krt" >&2; exit 2 ;;
esac
root="$build/run-vebus-$kind"
pidfile="$build/run.pid"
. scripts/run-lib.sh
mkdir -p "$root"
claim_run
cp -R "$sample/." "$root/"

start_fpgasim "$build/fpgasim-$kind.log" || true
"$bin/vebussim" --root "$root" --quiet-polls $role < /dev/null &
pids="$pids $!"

ctl="$root/vebussim.ctl"
echo "Vebus sample ($kind): $root; vebussim's lines below start with 'vebussim: '"
printf '%s\n' "  Zelnor control: printf '.SV001,002\r' | nc -q1 127.0.0.1 2500 | tr '\r' '\n'"
if [ "$kind" = slave ]; then
  echo "  The master's crosspoint broadcast (destination 6, source 11, level mask 1):"
  echo "    echo 'update 6 11 1' > $ctl"
  echo "  SC mode: echo 'setup 64 64 63 64' > $ctl; then echo 'combo 6 12 0' > $ctl; off with echo 'offpoll' > $ctl"
  echo "  The master stops / starts polling: echo 'poll off' > $ctl (or 'poll on')"
else
  echo "  A router asks for a crosspoint: echo 'take 5 6 11 1' > $ctl; what router 6 holds: echo 'dump 6' > $ctl"
  echo "  Router 5 NAKs 7 polls (offline) or falls silent: echo 'nak 5 7' > $ctl, echo 'mute 5' > $ctl"
fi
echo "Ctrl-C stops the card (make stop from another terminal)."
run_switchctl
