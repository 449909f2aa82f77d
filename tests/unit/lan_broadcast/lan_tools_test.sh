#!/bin/sh
# lan-announce against lan-ack, inside a private network namespace made here:
# a refusal keeps the service broadcasting, an acknowledgement ends it.
# Usage: lan_tools_test.sh <lan-announce> <lan-ack>. Exit 77 (skipped) without root.
set -u
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private network namespace"; exit 77; }
if [ "${LAN_TOOLS_NETNS:-}" != 1 ]; then
  LAN_TOOLS_NETNS=1 exec unshare --net -- "$0" "$@"
fi
announce=$1
ack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ip link set lo up &&
  ip link add wlan0 type veth peer name lanpeer0 &&
  ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev wlan0 &&
  ip link set wlan0 up && ip link set lanpeer0 up &&
  ip route add default dev wlan0 || { echo "namespace setup failed"; exit 1; }

fail() { echo "FAIL: $*"; echo "--- announce:"; cat "$work/announce"; echo "--- ack:"; cat "$work"/ack*; exit 1; }

"$ack" --wrong >"$work/ack-wrong" 2>&1 &
refuser=$!
"$announce" >"$work/announce" 2>&1 &
service=$!
sleep 5
kill "$refuser"; wait "$refuser" 2>/dev/null
kill -0 "$service" 2>/dev/null || fail "lan-announce ended on a refusal"
grep -q '^answered 10.77.0.1:3310' "$work/ack-wrong" || fail "lan-ack --wrong answered nothing"

"$ack" --once >"$work/ack" 2>&1 || fail "lan-ack --once failed"
grep -q '^heard 10.77.0.1:3310 (134 bytes): { "header": { "msg_id": "365888"' "$work/ack" ||
  fail "lan-ack did not print the broadcast"
for _ in $(seq 1 50); do
  kill -0 "$service" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$service" 2>/dev/null; then
  kill "$service"
  fail "lan-announce still running 10 s after the acknowledgement"
fi
wait "$service" || fail "lan-announce exited $?"
grep -q 'ret_json = 0' "$work/announce" || fail "no acknowledgement logged"
grep -q -- '---------------->udp_exit' "$work/announce" || fail "no udp_exit logged"
echo "lan tools: ok"
