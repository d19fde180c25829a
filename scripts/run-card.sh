#!/bin/sh
# make run: the controller on a working copy of the sample card root
# (examples/card) in BUILD/run-card, with routersim standing in for the
# frame's router on 127.0.0.1:2003 and fpgasim for the FPGA. The working root
# is kept between runs, so crosspoints persist; its live folder is refreshed
# from the sample each run. make run-fresh removes it first.
#
# Ctrl-C, or SIGTERM to this script (make stop), stops the card and every
# stand-in and ends with status 0. routersim reads its commands from the
# FIFO BUILD/run-card/routersim.in.
set -e
build=${1:-build}
bin="$build/bin"
root="$build/run-card"
fifo="$root/routersim.in"
pidfile="$root/run.pid"
fresh_account=no
mkdir -p "$root"
cp -R examples/card/. "$root/"

if ! grep -q '^engineer:' "$root/etc/shadow" 2>/dev/null; then
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 12)
  printf '%s\n' "$password" | "$bin/cardpasswd" "$root" engineer
  fresh_account=yes
fi

pids=""
halt() {
  trap - EXIT INT TERM
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait 2>/dev/null || true
  rm -f "$pidfile" "$fifo"
}
# On Ctrl-C make gets the signal too: its handler must be waiting for this
# shell before the shell ends, or make 4.3 reports "wait: No child processes".
stop() { halt; sleep 0.3; exit 0; }
trap halt EXIT
trap stop INT TERM
echo $$ > "$pidfile"

if [ -x "$bin/fpgasim" ]; then
  "$bin/fpgasim" --root "$root" > "$build/fpgasim.log" 2>&1 &
  pids="$pids $!"
fi
rm -f "$fifo"
mkfifo "$fifo"
# routersim holds the FIFO open for writing too, so it sees no end of input
# between two writers; it ends with the run.
"$bin/routersim" --state "$root/var/lib/routersim.state" <> "$fifo" > "$build/routersim.log" 2>&1 &
pids="$pids $!"

echo "Sample card: $root"
printf '%s\n' "  Zelnor control:   printf '.SV001,002\r.IV001\r' | nc -q1 127.0.0.1 2500   (or 3737-3740; a line ends in CR alone)"
echo "  Maintenance menu: telnet 127.0.0.1 2005, user engineer"
if [ "$fresh_account" = yes ]; then
  echo "  Password (shown once; make run-fresh makes a new one): $password"
else
  echo "  Password: the one shown at the first make run; a new one: make run-fresh,"
  echo "            or: $bin/cardpasswd $root engineer   (type it, then Enter)"
fi
echo "  Frame's router (routersim, log $build/routersim.log): echo 'take 1 1 2' > $fifo"
echo "  FPGA stand-in (fpgasim, log $build/fpgasim.log)"
echo "Ctrl-C stops the card and the stand-ins (make stop from another terminal)."
"$bin/switchctl" --root "$root" &
card=$!
pids="$pids $card"
status=0
wait $card || status=$?
exit $status
