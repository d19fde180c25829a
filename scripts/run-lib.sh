# What make run's scripts share, whichever sample they run, and make stop
# (scripts/stop-card.sh): the one pid file and the way out. Sourced from the
# tree's top.

# True when PID is a run script of this tree (scripts/run-card.sh or
# scripts/run-vebus.sh) that still runs, so that a pid left in a stale file
# and since given to another process is never signalled.
is_card_run() {
  case "$1" in '' | *[!0-9]*) return 1 ;; esac
  kill -0 "$1" 2>/dev/null || return 1
  tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -Eq '(^| )scripts/run-(card|vebus)\.sh( |$)' || return 1
  [ "$(readlink "/proc/$1/cwd" 2>/dev/null)" = "$(pwd -P)" ]
}

# Writes this script's pid into $pidfile and sets the way out, or fails
# while another run of this tree holds the file (one card at a time: they
# would share ports and lines). The stand-ins' pids go into $pids, files to
# remove at the end into $run_files.
pids=""
run_files=""
claim_run() {
  if [ -f "$pidfile" ] && is_card_run "$(cat "$pidfile" 2>/dev/null)"; then
    echo "A card is already running (pid $(cat "$pidfile")): make stop first." >&2
    exit 1
  fi
  echo $$ > "$pidfile"
  trap run_halt EXIT
  trap run_stop INT TERM
}

# Every way out ends here, whatever has already gone: a stand-in that took
# the terminal's Ctrl-C itself is no reason to leave the pid file behind.
run_halt() {
  trap - EXIT INT TERM
  set +e
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait 2>/dev/null
  rm -f "$pidfile" $run_files
}
# On Ctrl-C make gets the signal too: its handler must be waiting for this
# shell before the shell ends, or make 4.3 reports "wait: No child processes".
run_stop() {
  run_halt
  sleep 0.3
  exit 0
}

# Starts fpgasim on $root, logging to $1, and waits at most 5 s until it
# serves (the card opens the FPGA once, at start-up); true once it does.
start_fpgasim() {
  "$bin/fpgasim" --root "$root" > "$1" 2>&1 &
  pids="$pids $!"
  tries=0
  while [ $tries -lt 100 ] && ! grep -q '^fpgasim: ready' "$1" 2>/dev/null; do
    sleep 0.05
    tries=$((tries + 1))
  done
  grep -q '^fpgasim: ready' "$1" 2>/dev/null
}

# The card itself, last: in the background, so that a signal to the script
# is taken at once; the script ends with the card's status.
run_switchctl() {
  "$bin/switchctl" --root "$root" &
  card=$!
  pids="$pids $card"
  status=0
  wait $card || status=$?
  exit $status
}
