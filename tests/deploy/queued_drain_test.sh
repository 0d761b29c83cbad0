#!/usr/bin/env bash
# A drain serves the connections the kernel had already queued: the server
# is stopped (SIGSTOP) while 50 clients connect and send A, so that all of
# them wait in the listen queue, then gets SIGTERM and SIGCONT. Closing the
# listener with them still queued would reset them, which a balancer in
# front passes on to its clients as failed sessions. All 50 must be served
# and the server must exit with status 0.
#
#   queued_drain_test.sh DHGREETD DHGREET_BENCH
set -euo pipefail
dhgreetd=$1 bench=$2
clients=50
while :; do
  port=$((20000 + RANDOM % 30000))
  ss -Hltn "sport = :$port" 2>/dev/null | grep -q . || break
done
log=$(mktemp)
"$dhgreetd" -addr "127.0.0.1:$port" 2>"$log" &
server=$!
trap 'kill -9 "$server" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  "$bench" -addr "127.0.0.1:$port" -n 1 -c 1 >/dev/null 2>&1 && break
  sleep 0.1
done
kill -STOP "$server"
"$bench" -addr "127.0.0.1:$port" -c $clients -n $clients -timeout 10s >"$log.bench" 2>&1 &
load=$!
# Until every client is in the queue (connected and waiting to be accepted).
for _ in $(seq 100); do
  [ "$(ss -Hltn "sport = :$port" | awk '{ print $2 }')" -ge $clients ] && break
  sleep 0.05
done
kill -TERM "$server"
kill -CONT "$server"
load_status=0
wait "$load" || load_status=$?
status=0
wait "$server" || status=$?
cat "$log.bench"
rm -f "$log.bench"
[ "$load_status" -eq 0 ] || { echo "FAIL: queued connections were not all served"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAIL: the server exited with status $status"; exit 1; }
served=$(grep -c ' B: ' "$log" || true)
[ "$served" -eq $((clients + 1)) ] || { cat "$log"; echo "FAIL: $served sessions logged, not $((clients + 1))"; exit 1; }
echo PASS
