#!/usr/bin/env bash
# HAProxy with deploy/haproxy/haproxy-limits.cfg in front of a dhgreetd on
# loopback, clients on two (then three) source addresses of 127.0.0.0/8:
#   agree        haproxy-limits.cfg is haproxy.cfg but for its frontend
#                (comments aside)
#   concurrency  127.0.0.2 holds its limit of idle connections: its next
#                connection is refused, while 127.0.0.3 is served
#   rate         127.0.0.4 is served up to its rate limit, then refused,
#                while 127.0.0.3 is still served
# A client here is Python: dhgreet cannot choose its source address. An
# exchange counts as served when the 144 bytes and the close arrive, as
# refused when the connection ends with no byte.
# Exit status 77 (skipped) where haproxy or python3 is not installed.
#
#   haproxy_limits_test.sh DHGREETD DHGREET CONFIG_DIR WORK_DIR
set -euo pipefail
dhgreetd=$1 dhgreet=$2 config_dir=$3 work=$4
haproxy=$(command -v haproxy || true)
python=$(command -v python3 || true)
[ -n "$haproxy" ] || { echo "SKIP: haproxy is not installed (bash scripts/deps.sh installs it)"; exit 77; }
[ -n "$python" ] || { echo "SKIP: python3 is not installed (bash scripts/deps.sh installs it)"; exit 77; }
concurrent=4 rate=8
rm -rf "$work" && mkdir -p "$work"

source "$(dirname "$0")/common.sh"
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- haproxy log" >&2
  tail -n 30 "$work/haproxy.log" >&2 || true
  exit 1
}

echo "== agree"
outside_frontend() { grep -v '^ *#' "$1" | sed '/^frontend /,/^$/d'; }
diff <(outside_frontend "$config_dir/haproxy.cfg") <(outside_frontend "$config_dir/haproxy-limits.cfg") ||
  fail "haproxy-limits.cfg differs from haproxy.cfg outside the frontend"

# Each on a free port, and on another one if that was taken before the bind.
start_server() {
  "$dhgreetd" -addr "127.0.0.1:$server" 2>"$work/server.log" &
  pids+=($!)
  await_listener $! "$server" "$work/server.log"
}
with_free_port server start_server || fail "dhgreetd did not listen on 127.0.0.1:$server: $(cat "$work/server.log")"
start_haproxy() {
  DHGREET_FRONTEND=127.0.0.1:$frontend DHGREET_SOURCE_CONCURRENT=$concurrent DHGREET_SOURCE_RATE=$rate \
  DHGREET_SERVER1=127.0.0.1:$server DHGREET_SERVER2=127.0.0.1:$server DHGREET_SERVER3=127.0.0.1:$server \
  DHGREET_CHECK=$config_dir/dhgreet-check DHGREET_CHECK_PATH=$(dirname "$dhgreet"):/usr/bin:/bin \
    "$haproxy" -db -f "$config_dir/haproxy-limits.cfg" >"$work/haproxy.log" 2>&1 &
  haproxy_pid=$!
  pids+=($haproxy_pid)
  await_listener "$haproxy_pid" "$frontend" "$work/haproxy.log"
}
with_free_port frontend start_haproxy || fail "haproxy did not listen on 127.0.0.1:$frontend"

# exchange SOURCE N: N exchanges in turn from SOURCE through HAProxy;
# prints "served refused". hold SOURCE N: opens N connections from SOURCE,
# says "held", and keeps them until killed.
client() {
  "$python" - "$frontend" "$@" <<'PY'
import os, socket, sys, time
port, what, source, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
P = int("BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"
        "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"
        "B363D250886B5CA1A20D25B7F85D59374746824111245124", 16)
def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
if what == "hold":
    held = [connect() for _ in range(n)]
    print("held", flush=True)
    time.sleep(120)
    sys.exit(0)
served = refused = 0
for _ in range(n):
    reply = b""
    try:
        with connect() as sock:
            sock.sendall(pow(2, int.from_bytes(os.urandom(96), "big"), P).to_bytes(96, "big"))
            while chunk := sock.recv(4096):
                reply += chunk
    except ConnectionResetError:
        pass
    if len(reply) == 144:
        served += 1
    elif not reply:
        refused += 1
    else:
        sys.exit(f"{len(reply)} bytes from {source}")
print(served, refused)
PY
}
expect() {  # expect WHAT SOURCE N SERVED REFUSED
  local got
  got=$(client exchange "$2" "$3") || fail "$1: the client from $2 failed"
  echo "$1: $2 made $3, served and refused: $got"
  [ "$got" = "$4 $5" ] || fail "$1: from $2 expected $4 served and $5 refused"
}

# HAProxy is up once a source of its own is served (127.0.0.5, used for
# nothing else).
for i in $(seq 100); do
  [ "$(client exchange 127.0.0.5 1 2>/dev/null || true)" = "1 0" ] && break
  kill -0 "$haproxy_pid" 2>/dev/null || fail "haproxy exited"
  [ "$i" -lt 100 ] || fail "haproxy did not serve"
  sleep 0.1
done

echo "== concurrency: $concurrent per source"
exec 3< <(client hold 127.0.0.2 $concurrent)
holder=$!
pids+=($holder)
read -r -t 10 line <&3 && [ "$line" = held ] || fail "could not hold $concurrent connections"
expect concurrency 127.0.0.2 1 0 1
expect concurrency 127.0.0.3 1 1 0
kill "$holder"
exec 3<&-

echo "== rate: $rate per 10 s per source"
expect rate 127.0.0.4 $((rate + 2)) $rate 2
expect rate 127.0.0.3 1 1 0
echo "PASS"
