#!/usr/bin/env bash
# HAProxy with deploy/haproxy/haproxy.cfg in front of three dhgreetd on
# loopback, under `dhgreet-bench -verify` load:
#   steady    all three up: no failures; HAProxy's and the servers' CPU per
#             handshake, in units timed in the same run
#   kill -9   one server dies: only its sessions in flight may fail (none cut
#             short elsewhere in HAProxy's log, at most the load's concurrency),
#             it is marked down, the others keep serving
#   SIGTERM   one server drains: no failures, it exits with status 0
#   restart   the drained server starts again: it is marked up and serves
# Prints the figures (handshakes, failures, seconds to mark down and up).
# Exit status 77 (skipped) where haproxy is not installed.
#
#   haproxy_test.sh DHGREETD DHGREET DHGREET_BENCH MICROBENCH CONFIG_DIR WORK_DIR
set -euo pipefail
dhgreetd=$1 dhgreet=$2 bench=$3 micro=$4 config_dir=$5 work=$6
haproxy=$(command -v haproxy || true)
[ -n "$haproxy" ] || { echo "SKIP: haproxy is not installed (bash scripts/deps.sh installs it)"; exit 77; }
concurrency=16
rm -rf "$work" && mkdir -p "$work"

source "$(dirname "$0")/common.sh"
trap stop_started EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- haproxy log" >&2
  tail -n 30 "$work/haproxy.log" >&2 || true
  exit 1
}

ports=(none "" "" "")
server_pid=(none "" "" "")

# Starts server $1 on its port; each start has a log of its own. Returns
# $port_was_taken when the port was taken before the server bound it.
starts=0
start_server() {
  starts=$((starts + 1))
  local log=$work/s$1.$starts.log status=0
  "$dhgreetd" -addr "127.0.0.1:${ports[$1]}" 2>"$log" &
  server_pid[$1]=$!
  pids+=($!)
  server_log[$1]=$log
  await_listener "${server_pid[$1]}" "${ports[$1]}" "$log" || status=$?
  ((status != port_was_taken)) || return "$status"
  ((status == 0)) || { cat "$log" >&2; fail "server $1 did not listen on 127.0.0.1:${ports[$1]}"; }
  for _ in $(seq 100); do
    "$dhgreet" -addr "127.0.0.1:${ports[$1]}" -timeout 2s >/dev/null 2>&1 && return 0
    kill -0 "${server_pid[$1]}" 2>/dev/null || { cat "$log" >&2; fail "server $1 did not start"; }
    sleep 0.1
  done
  fail "server $1 did not answer"
}
served() { grep -c ' B: ' "$1" || true; }
declare -a server_log
# The first start of each on a free port, and on another one if that was
# taken before the bind; the later starts (a restart) on the same port.
for s in 1 2 3; do with_free_port "ports[$s]" start_server $s || fail "server $s found its ports taken"; done

# HAProxy's log, each line stamped with the time it arrived.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
start_haproxy() {
  DHGREET_FRONTEND=127.0.0.1:$frontend \
  DHGREET_SERVER1=127.0.0.1:${ports[1]} DHGREET_SERVER2=127.0.0.1:${ports[2]} DHGREET_SERVER3=127.0.0.1:${ports[3]} \
  DHGREET_CHECK=$config_dir/dhgreet-check DHGREET_CHECK_PATH=$(dirname "$dhgreet"):/usr/bin:/bin \
    "$haproxy" -db -f "$config_dir/haproxy.cfg" > >(stamp >"$work/haproxy.log") 2>&1 &
  haproxy_pid=$!
  pids+=($haproxy_pid)
  await_listener "$haproxy_pid" "$frontend" "$work/haproxy.log"
}
with_free_port frontend start_haproxy || fail "haproxy did not listen on 127.0.0.1:$frontend"
for _ in $(seq 100); do
  "$dhgreet" -addr "127.0.0.1:$frontend" -timeout 2s >/dev/null 2>&1 && break
  kill -0 "$haproxy_pid" 2>/dev/null || fail "haproxy exited"
  sleep 0.1
done

# Waits up to $2 seconds for a log line matching $1 after line $3; prints
# its time stamp.
wait_log() {
  local pattern=$1 limit=$2 from=$3 line
  for _ in $(seq $((limit * 20))); do
    line=$(tail -n +$((from + 1)) "$work/haproxy.log" | grep -m 1 -- "$pattern" || true)
    [ -n "$line" ] && { echo "${line%% *}"; return 0; }
    sleep 0.05
  done
  return 1
}
log_lines() { wc -l <"$work/haproxy.log"; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
failures_of() {
  sed -n 's/.*"failures": {\(.*\)}.*/\1/p' "$1" | tr -cd '0-9 ,' | tr ',' '\n' | awk '{ s += $NF } END { print s + 0 }'
}
handshakes_of() { sed -n 's/.*"handshakes": \([0-9]*\).*/\1/p' "$1"; }
start_load() {
  "$bench" -addr "127.0.0.1:$frontend" -verify -json -c $concurrency -d "$2" >"$work/$1.json" 2>"$work/$1.err" &
  load_pid=$!
  pids+=($load_pid)
}
finish_load() {
  wait "$load_pid" || true
  [ -s "$work/$1.json" ] || { cat "$work/$1.err" >&2; fail "$1: dhgreet-bench printed nothing"; }
}
report() { printf '%-9s %6s handshakes, %s failed%s\n' "$1" "$(handshakes_of "$work/$1.json")" "$(failures_of "$work/$1.json")" "${2:-}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# The unit, timed while everything idles.
unit=$("$micro" --benchmark_filter='^Unit_mpn_sec_powm$' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
  awk -F': ' '/"cpu_time"/ { gsub(/,/, "", $2); print $2 * 1e-9; exit }')

echo "== steady: three servers"
h0=$(cpu_ticks "$haproxy_pid")
s0=0; for s in 1 2 3; do s0=$((s0 + $(cpu_ticks "${server_pid[$s]}"))); done
start_load steady 5s
finish_load steady
h1=$(cpu_ticks "$haproxy_pid")
s1=0; for s in 1 2 3; do s1=$((s1 + $(cpu_ticks "${server_pid[$s]}"))); done
report steady
[ "$(failures_of "$work/steady.json")" -eq 0 ] || fail "steady: failures with every server up"
awk -v h="$((h1 - h0))" -v s="$((s1 - s0))" -v t="$ticks" -v n="$(handshakes_of "$work/steady.json")" -v u="$unit" 'BEGIN {
  printf "CPU per handshake: haproxy %.3f units (%.1f us), servers %.3f units (%.1f us); unit %.1f us\n",
    h / t / n / u, h / t / n * 1e6, s / t / n / u, s / t / n * 1e6, u * 1e6 }'

echo "== kill -9 server 1"
run_from=$(log_lines)
start_load kill9 6s
sleep 2
before2=$(served "${server_log[2]}") before3=$(served "${server_log[3]}")
from=$(log_lines)
killed_at=$EPOCHREALTIME
kill -9 "${server_pid[1]}"
wait "${server_pid[1]}" 2>/dev/null || true
down_at=$(wait_log 'dhgreetd/s1 is DOWN' 10 "$from") || fail "kill -9: server 1 not marked down within 10 s"
finish_load kill9
report kill9 ", marked down after $(elapsed "$killed_at" "$down_at") s"
failed=$(failures_of "$work/kill9.json")
[ "$failed" -le $concurrency ] || fail "kill -9: $failed failures, more than the $concurrency sessions in flight"
# HAProxy's log line of each session: those cut short (fewer than 144 bytes
# from the server, not ended by the client) were all on the killed server.
others=$(tail -n +$((run_from + 1)) "$work/haproxy.log" |
  awk 'NF == 10 && $7 != "144" && $8 !~ /^C/ && $5 != "dhgreetd/s1"' | wc -l)
[ "$others" -eq 0 ] || fail "kill -9: $others sessions cut short on the servers still up"
[ "$(served "${server_log[2]}")" -gt "$before2" ] && [ "$(served "${server_log[3]}")" -gt "$before3" ] ||
  fail "kill -9: the other servers stopped serving"

from=$(log_lines)
start_server 1 || fail "server 1 could not listen on its port again"
wait_log 'dhgreetd/s1 is UP' 15 "$from" >/dev/null || fail "server 1 not marked up again within 15 s"

echo "== SIGTERM server 2"
start_load sigterm 6s
sleep 2
from=$(log_lines)
termed_at=$EPOCHREALTIME
kill -TERM "${server_pid[2]}"
status=0
wait "${server_pid[2]}" || status=$?
exited_at=$EPOCHREALTIME
down_at=$(wait_log 'dhgreetd/s2 is DOWN' 10 "$from") || fail "SIGTERM: server 2 not marked down within 10 s"
finish_load sigterm
report sigterm ", drained and exited after $(elapsed "$termed_at" "$exited_at") s, marked down after $(elapsed "$termed_at" "$down_at") s"
[ "$status" -eq 0 ] || fail "SIGTERM: server 2 exited with status $status"
[ "$(failures_of "$work/sigterm.json")" -eq 0 ] || fail "SIGTERM: failures while a server drained"

echo "== start server 2 again"
start_load restart 6s
sleep 1
from=$(log_lines)
started_at=$EPOCHREALTIME
start_server 2 || fail "server 2 could not listen on its port again"
up_at=$(wait_log 'dhgreetd/s2 is UP' 15 "$from") || fail "restart: server 2 not marked up within 15 s"
finish_load restart
# Its first log line is the start's own probe, the next the check's.
report restart ", marked up after $(elapsed "$started_at" "$up_at") s, then served $(served "${server_log[2]}") (checks included)"
[ "$(failures_of "$work/restart.json")" -eq 0 ] || fail "restart: failures while a server came back"
[ "$(served "${server_log[2]}")" -gt 30 ] || fail "restart: server 2 is back but not in rotation"
echo "PASS"
