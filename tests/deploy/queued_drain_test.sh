#!/usr/bin/env bash
# A drain serves the connections the kernel had already queued: the server
# is stopped (SIGSTOP) while 50 clients connect and send A, so that all of
# them wait in the listen queue, then gets SIGTERM and SIGCONT. Closing the
# listener with them still queued would reset them, which a balancer in
# front passes on to its clients as failed sessions. All 50 must be served
# and the server must exit with status 0.
#
#   queued_drain_test.sh DHGREETD DHGREET
set -euo pipefail
dhgreetd=$1 dhgreet=$2
clients=50
source "$(dirname "$0")/../../scripts/ports.sh"
work=$(mktemp -d)
log=$work/server.log
server=""
trap 'if [ -n "$server" ]; then kill -9 "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
start_server() {
  "$dhgreetd" -addr "127.0.0.1:$port" 2>"$log" &
  server=$!
  await_listener "$server" "$port" "$log"
}
with_free_port port start_server || { cat "$log"; echo "FAIL: the server did not listen on 127.0.0.1:$port"; exit 1; }
for _ in $(seq 100); do
  "$dhgreet" -addr "127.0.0.1:$port" -timeout 2s >/dev/null 2>&1 && break
  sleep 0.1
done
kill -STOP "$server"
clients_pids=()
for i in $(seq $clients); do
  "$dhgreet" -addr "127.0.0.1:$port" -timeout 20s >"$work/client.$i" 2>&1 &
  clients_pids+=($!)
done
# Until every client is in the queue (connected and waiting to be accepted).
for _ in $(seq 100); do
  [ "$(ss -Hltn "sport = :$port" | awk '{ print $2 }')" -ge $clients ] && break
  sleep 0.05
done
kill -TERM "$server"
kill -CONT "$server"
greeted=0
for pid in "${clients_pids[@]}"; do wait "$pid" && greeted=$((greeted + 1)); done
status=0
wait "$server" || status=$?
echo "$greeted of $clients queued clients greeted"
[ "$greeted" -eq $clients ] || { cat "$work"/client.* | sort | uniq -c; echo "FAIL: queued connections were not all served"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAIL: the server exited with status $status"; exit 1; }
served=$(grep -c ' B: ' "$log" || true)
[ "$served" -eq $((clients + 1)) ] || { cat "$log"; echo "FAIL: $served sessions logged, not $((clients + 1))"; exit 1; }
echo PASS
