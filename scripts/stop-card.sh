#!/bin/sh
# make stop: ends the card that make run (any sample) started from this tree,
# and waits for it to be gone. A pid file left by a run that has already
# ended is removed without signalling anyone.
build=${1:-build}
pidfile="$build/run.pid"
. scripts/run-lib.sh
if [ ! -f "$pidfile" ]; then
  echo "No card is running."
  exit 0
fi
pid=$(cat "$pidfile" 2>/dev/null)
if ! is_card_run "$pid"; then
  rm -f "$pidfile"
  echo "No card is running (removed the stale $pidfile)."
  exit 0
fi
kill -TERM "$pid" 2>/dev/null
# The run script ends its stand-ins first; give it ten seconds.
tries=0
while [ $tries -lt 200 ] && is_card_run "$pid"; do
  sleep 0.05
  tries=$((tries + 1))
done
if is_card_run "$pid"; then
  echo "The card (pid $pid) has not stopped within 10 s." >&2
  exit 1
fi
echo "Stopped the card (pid $pid)."
