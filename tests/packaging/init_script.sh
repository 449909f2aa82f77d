#!/usr/bin/env bash
# Drives the BusyBox init script with a stand-in daemon (never the agent itself): the
# respawn entry runs it in the working directory, and start/stop leave an agent that
# init supervises to init.
#   init_script.sh <path to S50device-agent>
set -euo pipefail
script=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
sh=$(command -v busybox >/dev/null && echo "busybox sh" || echo sh)

cat >"$t/daemon" <<'D'
#!/bin/sh
pwd > "$OUT"
[ -n "${STAY:-}" ] && exec sleep 30
exit 0
D
chmod +x "$t/daemon"
export DAEMON=$t/daemon WORKDIR=$t/var/lib/device-agent PIDFILE=$t/pid STAMP=$t/stamp
export INITTAB=$t/inittab OUT=$t/ran-in
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# "run" (the inittab entry) creates the working directory and runs the daemon inside it.
$sh "$script" run || fail "run failed"
[ "$(cat "$t/ran-in" 2>/dev/null)" = "$WORKDIR" ] || fail "daemon did not run in $WORKDIR"

# Respawned within seconds (a crash loop): it waits before running the daemon again.
start=$(date +%s)
$sh "$script" run
[ $(( $(date +%s) - start )) -ge 4 ] || fail "an immediate respawn was not slowed down"

# Supervised by init: start and stop touch nothing.
echo '::respawn:/etc/init.d/S50device-agent run' >"$INITTAB"
rm -f "$OUT"
$sh "$script" start | grep -q 'started by init' || fail "start did not defer to init"
$sh "$script" stop | grep -q 'supervised by init' || fail "stop did not defer to init"
[ ! -e "$OUT" ] || fail "start ran a second agent beside init's"

# A commented-out line does not count.
echo '#::respawn:/etc/init.d/S50device-agent run' >"$INITTAB"
$sh "$script" start | grep -q 'started by init' && fail "a commented line was taken as supervision"
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e "$OUT" ] && break; sleep 0.2; done
[ "$(cat "$OUT" 2>/dev/null)" = "$WORKDIR" ] || fail "start did not run the daemon in $WORKDIR"

# Unsupervised: start records the daemon's own pid, a second start adds none, stop ends it.
# (the first stand-in has ended; its pid may linger as an unreaped zombie here)
rm -f "$INITTAB" "$OUT" "$PIDFILE"
export STAY=1
$sh "$script" start >/dev/null
pid=$(cat "$PIDFILE")
for _ in 1 2 3 4 5 6 7 8 9 10; do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ] && break; sleep 0.2; done
[ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ] || fail "pid file does not name the daemon"
$sh "$script" start | grep -q 'already running' || fail "a second start did not notice the first"
$sh "$script" stop >/dev/null
for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && { fail "stop left the daemon running"; kill "$pid"; }
[ ! -e "$PIDFILE" ] || fail "stop left the pid file"

$sh "$script" bogus >/dev/null && fail "an unknown action succeeded"

[ "$fails" -eq 0 ] || exit 1
echo "ok: init script"
