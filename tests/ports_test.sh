#!/usr/bin/env bash
# scripts/ports.sh, where the deployment tests, the benchmarks and the CI
# checks take their ports from, with the real dhgreetd:
#   outside  free_port's ports lie outside the kernel's range for the local
#            ports of outgoing connections, and none comes twice
#   taken    a port taken between free_port and the server's bind (here by
#            another dhgreetd, at the first start) costs one more start, on
#            another port: await_listener tells it from other failures
#   other    a server that fails for another reason is not started again
#
#   ports_test.sh SOURCE_DIR DHGREETD
set -euo pipefail
source "$1/scripts/ports.sh"
dhgreetd=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== outside"
read -r low high </proc/sys/net/ipv4/ip_local_port_range
seen=" "
for _ in $(seq 20); do
  free_port port
  ((port < low || port > high)) || fail "free_port gave $port, inside $low-$high"
  [[ $seen != *" $port "* ]] || fail "free_port gave $port twice"
  seen+="$port "
done
echo "20 ports, none in $low-$high, none twice"

echo "== taken"
starts=0
start_server() {
  starts=$((starts + 1))
  if ((starts == 1)); then
    "$dhgreetd" -addr "127.0.0.1:$port" 2>/dev/null &
    pids+=($!)
    await_listener $! "$port" /dev/null || fail "the first server did not take port $port"
    first=$port
  fi
  "$dhgreetd" -addr "127.0.0.1:$port" 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  await_listener "$server" "$port" "$work/server.log"
}
with_free_port port start_server || fail "the server did not listen: $(cat "$work/server.log")"
((starts == 2)) || fail "$starts starts, not 2"
[ "$port" != "$first" ] || fail "started again on the taken port $port"
listening_by "$server" "$port" || fail "port $port is not the server's own"
echo "port $first was taken, the server listens on $port after $starts starts"

echo "== other"
starts=0
start_unlistenable() {
  starts=$((starts + 1))
  "$dhgreetd" -addr "192.0.2.1:$port" 2>"$work/server.log" &  # not a local address
  pids+=($!)
  await_listener $! "$port" "$work/server.log"
}
status=0
with_free_port port start_unlistenable 2>/dev/null || status=$?
((status == 1 && starts == 1)) || fail "status $status after $starts starts, not 1 after 1: $(cat "$work/server.log")"
echo "a server that cannot listen for another reason: status 1 after one start"
echo PASS
