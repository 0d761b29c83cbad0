#!/usr/bin/env bash
# dhgreet-null-server serves dhgreet-bench as dhgreetd does: on a port of
# its own choosing, on epoll and with -uring (which may fall back to
# epoll), 200 handshakes each with no failure, and it stops with status 0
# on SIGTERM. Figures are not checked.
#
#   null_server_test.sh NULL_SERVER DHGREET_BENCH
set -uo pipefail
server=$1 bench=$2
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
status=0
for flags in "" "-uring"; do
  name="null server${flags:+ $flags}"
  # shellcheck disable=SC2086
  "$server" -addr 127.0.0.1:0 $flags 2>"$work/log" &
  pid=$!
  address=""
  for _ in $(seq 100); do
    address=$(sed -n 's/^dhgreet-null-server: \(epoll\|io_uring\) on //p' "$work/log")
    [ -n "$address" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$address" ]; then
    echo "$name: did not say where it listens:"; cat "$work/log"
    status=1; pid=""; continue
  fi
  out=$(timeout 30 "$bench" -addr "$address" -n 200 -c 16 -timeout 5s 2>&1)
  bench_status=$?
  if [ "$bench_status" -ne 0 ] || ! grep -q '^200 handshakes in ' <<<"$out" ||
     ! grep -q '^failures: none$' <<<"$out"; then
    echo "$name: dhgreet-bench (status $bench_status):"; echo "$out"; status=1
  fi
  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name: still running 5 s after SIGTERM"; kill -KILL "$pid"; status=1
  fi
  wait "$pid"
  server_status=$?
  pid=""
  if [ "$server_status" -ne 0 ]; then echo "$name: exit status $server_status after SIGTERM"; status=1; fi
  echo "$name: $(head -c 300 "$work/log" | tr '\n' ' ')"
done
exit "$status"
