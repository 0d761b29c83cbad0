#!/usr/bin/env bash
# A long mixed run against the real dhgreetd: verified handshakes from
# dhgreet-bench beside hostile clients (connections closed at once, halves
# of A, trivial keys, resets right after B, idle connections held and let
# go), with the server's resident memory, descriptors and threads sampled
# every 10 s. At the end the server drains on SIGTERM, and its log must
# hold only known lines, whole, and a B: line for every verified handshake.
#
#   bench/soak.sh [SECONDS] [BUILD]     (default 600 s, build/)
#
# Loopback only; everything it starts stops with it, and its files go.
set -euo pipefail
seconds=${1:-600}
build=${2:-build}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

source "$(dirname "$0")/../scripts/ports.sh"
start_server() {
  "$build/dhgreetd" -addr "127.0.0.1:$port" 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  await_listener "$server" "$port" "$work/server.log"
}
with_free_port port start_server ||
  { cat "$work/server.log" >&2; echo "dhgreetd did not listen on 127.0.0.1:$port" >&2; exit 1; }

"$build/bench/dhgreet-bench" -addr "127.0.0.1:$port" -verify -c 8 -d "${seconds}s" -timeout 30s -json \
  >"$work/bench.json" &
bench=$!
pids+=("$bench")
"$build/bench/dhgreet-bench" -addr "127.0.0.1:$port" -c 1 -idle 500 -d "${seconds}s" -json >"$work/idle.json" &
idle=$!
pids+=("$idle")

python3 - "$port" "$seconds" >"$work/hostile.txt" <<'EOF' &
import os, random, socket, struct, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
counts = {}
def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s
def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
kinds = ["close", "half", "trivial", "reset_after_b", "trickle"]
while time.monotonic() < end:
    kind = random.choice(kinds)
    try:
        s = connect()
        if kind == "close":
            s.close()
        elif kind == "half":
            s.sendall(os.urandom(48)); s.close()
        elif kind == "trivial":
            s.sendall(bytes(95) + bytes([random.choice([0, 1])])); s.recv(1); s.close()
        elif kind == "reset_after_b":
            s.sendall(os.urandom(96)); s.recv(96); reset(s)
        else:
            s.sendall(os.urandom(10)); time.sleep(0.05); reset(s)
        counts[kind] = counts.get(kind, 0) + 1
    except OSError:
        counts["error"] = counts.get("error", 0) + 1
    time.sleep(0.002)
print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())))
EOF
hostile=$!
pids+=("$hostile")

sample() {
  local status=/proc/$server/status
  printf '%6ds  VmRSS %6s KiB  descriptors %5s  threads %s\n' "$SECONDS" \
    "$(awk '/^VmRSS/ { print $2 }' "$status")" "$(ls "/proc/$server/fd" | wc -l)" \
    "$(awk '/^Threads/ { print $2 }' "$status")"
}
start=$SECONDS
while kill -0 "$bench" 2>/dev/null; do
  sample
  sleep 10
done
wait "$bench" "$idle" "$hostile"
sleep 1
echo "after the load:"
sample
kill -TERM "$server"
status=0
wait "$server" || status=$?
pids=()

echo "bench: $(tr -d '\n' <"$work/bench.json")"
echo "hostile clients: $(cat "$work/hostile.txt")"
verified=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["handshakes"])' "$work/bench.json")
failures=$(python3 -c 'import json,sys; print(sum(json.load(open(sys.argv[1]))["failures"].values()))' "$work/bench.json")
b_lines=$(grep -c ' B: ' "$work/server.log" || true)
echo "log: $(wc -l <"$work/server.log") lines, $b_lines B: lines; by message:"
cut -c21- "$work/server.log" | sed -E 's/^(B:|A:|Secret b|s:|Key:) .*/\1 .../' | sort | uniq -c | sort -rn
unknown=$(cut -c21- "$work/server.log" | grep -cvE '^(B: [0-9]+|trivial key|Read\(ya\):  (EOF|unexpected EOF|read timed out|Connection reset by peer)|Write\(B\): .+|Broken pipe|Connection reset by peer|Log: [0-9]+ lines? dropped)$' || true)
bad_prefix=$(grep -cvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/server.log" || true)
echo "server exit status $status; $verified verified handshakes, $failures failures; $unknown unknown lines, $bad_prefix without a time"
((status == 0 && failures == 0 && unknown == 0 && bad_prefix == 0 && b_lines >= verified)) || { echo FAIL; exit 1; }
echo PASS
