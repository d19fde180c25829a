#!/bin/sh
# make run: the controller on a working copy of the sample card root
# (examples/card) in BUILD/run-card, with routersim standing in for the
# frame's router on 127.0.0.1:2003, fpgasim for the FPGA (its UARTs at line
# rate, each line a pseudo-terminal under the root), zzsim playing four
# Ethernet panels on 127.0.0.2 to .5 (UDP 4040), the web panel and the
# Ember+ provider. The
# working root is kept between runs, so crosspoints persist; its live folder
# is refreshed from the sample each run. make run-fresh removes it first.
#
# Ctrl-C, or SIGTERM to this script (make stop), stops the card and every
# stand-in and ends with status 0; BUILD/run.pid names this script while it
# runs. routersim reads its commands from the FIFO BUILD/run-card/routersim.in.
set -e
build=${1:-build}
bin="$build/bin"
root="$build/run-card"
fifo="$root/routersim.in"
pidfile="$build/run.pid"
fresh_account=no
. scripts/run-lib.sh
mkdir -p "$root"
run_files="$fifo"
claim_run
cp -R examples/card/. "$root/"

if ! grep -q '^engineer:' "$root/etc/shadow" 2>/dev/null; then
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 12)
  printf '%s\n' "$password" | "$bin/cardpasswd" "$root" engineer
  fresh_account=yes
fi

fpga=no
if [ -x "$bin/fpgasim" ] && start_fpgasim "$build/fpgasim.log"; then
  fpga=yes
fi
vbfifo="$root/vebussim.ctl"
if [ "$fpga" = yes ] && [ -x "$bin/vebussim" ]; then
  # The studio 1 hosted panels at Vebus 16, 17 (its buddy) and 18.
  "$bin/vebussim" --root "$root" --quiet-polls panel 10:26 11:24 12:32 < /dev/null > "$build/vebussim.log" 2>&1 &
  pids="$pids $!"
fi
rm -f "$fifo"
mkfifo "$fifo"
# routersim holds the FIFO open for writing too, so it sees no end of input
# between two writers; it ends with the run.
"$bin/routersim" --state "$root/var/lib/routersim.state" <> "$fifo" > "$build/routersim.log" 2>&1 &
pids="$pids $!"

zzfifo="$build/zzsim.fifo"
rm -f "$zzfifo"
mkdir -p "$root/var/lib/zzsim"
"$bin/zzsim" --port 4040 --panels 4 --watch 1,2,3,4 --files "$root/var/lib/zzsim" --fifo "$zzfifo" \
  > "$build/zzsim.log" 2>&1 &
pids="$pids $!"

echo "Sample card: $root"
printf '%s\n' "  Zelnor control:   printf '.SV001,002\r.IV001\r' | nc -q1 127.0.0.1 2500 | tr '\r' '\n'   (or 3737, 3738; a line ends in CR alone)"
if [ "$fpga" = yes ]; then
  com1="$root/dev/fpga-uart-serial1"
  com2="$root/dev/fpga-uart-serial2"
  echo "  COM1 (Zelnor, 9600 8E1, RS-422): $com1"
  echo "  COM2 (Probel SW-P-02, 38400 8E1, level V): $com2"
  printf '%s\n' "  Take on COM1 and read the update: printf '.SV001,002\r' > $com1; timeout 1 cat $com1 | tr '\r' '\n'"
  printf '%s\n' "  Probel connect on COM2 (destination 3, source 4): printf '\377\002\000\002\003\171' > $com2; timeout 1 cat $com2 | od -An -tx1"
  echo "  FPGA stand-in (fpgasim, log $build/fpgasim.log)"
else
  echo "  No fpgasim: COM1 and COM2 open but carry nothing"
fi
if [ "$fpga" = yes ] && [ -x "$bin/vebussim" ]; then
  echo "  Hosted panels (VEBUS1): tail -f $build/vebussim.log   (Vebus 16 model 26 and its buddy 17 model 24, 18 model 32)"
  echo "                    echo 'press 10 1' > $vbfifo; echo 'release 10 1' > $vbfifo   (address hex; also joy, nak, mute, unmute)"
  printf '%s\n' "                    printf '.SV001,002\r' | nc -q1 127.0.0.1 2500 | tr '\r' '\n'; echo 'show 10' > $vbfifo   (the face after a take)"
  printf '%s\n' "                    printf '.SV005,001\r' | nc -q1 127.0.0.1 2500 | tr '\r' '\n'; echo 'show 11' > $vbfifo   (the vision panel's camera 1 lit)"
fi
echo "  Maintenance menu: telnet 127.0.0.1 2005, user engineer"
echo "  Ethernet panels:  tail -f $build/zzsim.log   (4 zzsim panels, 127.0.0.2 to .5, watching destinations 1-4)"
echo "                    echo 'take 1 V 2 7' > $zzfifo   (also lock, unlock, salvo, mute, unmute, restart, dump)"
if [ "$fresh_account" = yes ]; then
  echo "  Password (shown once; make run-fresh makes a new one): $password"
else
  echo "  Password: the one shown at the first make run; a new one: make run-fresh,"
  echo "            or: $bin/cardpasswd $root engineer   (type it twice)"
fi
echo "  Frame's router (routersim, log $build/routersim.log): echo 'take 1 1 2' > $fifo"
# The web panel beside the card, on the Zelnor port the sample keeps for it.
if [ -x "$bin/webpanel" ]; then
  "$bin/webpanel" --root "$root" --card 127.0.0.1:3740 --listen 127.0.0.1:8080 > "$build/webpanel.log" 2>&1 &
  pids="$pids $!"
  echo "  Web panel:        http://127.0.0.1:8080/  login engineer with the menu password (log: $build/webpanel.log)"
fi
# The Ember+ provider beside the card, on the Zelnor port the sample keeps for it.
if [ -x "$bin/emberd" ]; then
  "$bin/emberd" --card 127.0.0.1:3739 --listen 127.0.0.1:9000 --name "Sample card" > "$build/emberd.log" 2>&1 &
  pids="$pids $!"
  echo "  Ember+ provider:  127.0.0.1:9000 (emberd, on the card's port 3739; log: $build/emberd.log)"
fi
echo "Ctrl-C stops the card and the stand-ins (make stop from another terminal)."
run_switchctl
