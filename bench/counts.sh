#!/usr/bin/env bash
# Counts the system calls and heap allocations of a server per handshake.
#
#   bench/counts.sh [server ...]
#   BUILD=build SMALL=500 LARGE=2500 CONNECTIONS=16 bench/counts.sh build/dhgreetd "build/bench/dhgreet-null-server -uring"
#   SERVER_CORES="0 0-2 0-6" CLIENT_CORE=7 bench/counts.sh build/dhgreetd
#
# Each server is a command (a binary with any flags of its own, one
# argument) that takes -addr; the default is the build's dhgreetd, then
# dhgreet-null-server on epoll and on io_uring. dhgreetd becomes its io_uring
# sibling, dhgreetd-io_uring, where the kernel allows io_uring (strace
# follows the exec, and the preload goes with it; the exec is start-up and
# drops out of the difference); DHGREET_TEST_EPOLL=1 in the environment
# counts it on epoll. Each is started pinned to
# SERVER_CORE (default 0) with taskset, as bench/measure.sh does, under
# `strace -f -c` (every thread) and with libdhgreet-count-alloc.so
# preloaded, and loaded from CLIENT_CORE (default 1) by dhgreet-bench -c 16
# for SMALL handshakes, then again, freshly started, for LARGE. The
# difference of the two runs, divided by LARGE - SMALL, drops what start-up
# and the stop cost: the figures are per handshake. SERVER_CORES, taskset
# core lists apart by blanks, measures each server on each of them in turn
# (dhgreetd runs an event loop per core it may use), pinned and spread in
# one call; keep CLIENT_CORE out of them. One row per server and cores:
# system calls and allocations per handshake, then the system calls by name.
#
# Loopback only, on a free port per run; every wait is bounded; the files
# of a run live in a temporary directory that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
small=${SMALL:-500}
large=${LARGE:-2500}
connections=${CONNECTIONS:-16}
read -r -a server_cores <<<"${SERVER_CORES:-${SERVER_CORE:-0}}"
client_core=${CLIENT_CORE:-1}
bench_bin=$build/bench/dhgreet-bench
alloc_lib=$build/bench/libdhgreet-count-alloc.so
if (($# == 0)); then
  set -- "$build/dhgreetd" "$build/bench/dhgreet-null-server" "$build/bench/dhgreet-null-server -uring"
fi
((large > small)) || { echo "LARGE ($large) must be above SMALL ($small)" >&2; exit 2; }
for bin in "$bench_bin" "$alloc_lib"; do
  [ -e "$bin" ] || { echo "missing $bin: build first (cmake --build $build)" >&2; exit 2; }
done
for tool in strace taskset ss; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/deps.sh installs it)" >&2; exit 2; }
done
alloc_lib=$(realpath "$alloc_lib")

work=$(mktemp -d)
tracer=""
stop_tracer() {
  if [ -n "$tracer" ]; then
    kill "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    tracer=""
  fi
}
trap 'stop_tracer; rm -rf "$work"' EXIT

source scripts/ports.sh

# Starts the server (argv) under strace on $port and the cores $cores,
# counting into the files named $1, and waits until it completes one handshake: the same one in
# every run, so it drops out of the difference. $port_was_taken when the
# port was taken before the server bound it.
start_counted() {
  rm -f "$work/alloc.$1"
  strace -f -c -o "$work/strace.$1" -E LD_PRELOAD="$alloc_lib" -E DHGREET_COUNT_ALLOC_FILE="$work/alloc.$1" \
    -- taskset -c "$cores" "${argv[@]}" -addr "127.0.0.1:$port" 2>"$work/log" &
  tracer=$!
  for _ in $(seq 100); do
    if ! kill -0 "$tracer" 2>/dev/null; then
      wait "$tracer" 2>/dev/null || true
      tracer=""
      port_taken "$work/log" && return "$port_was_taken"
      return 1
    fi
    "$bench_bin" -addr "127.0.0.1:$port" -n 1 -c 1 -timeout 2s >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# One run of $2 handshakes against the server command $1 on the cores $4;
# leaves the strace summary in $work/strace.$3 and the allocation count in
# $work/alloc.$3.
counted_run() {
  local command=$1 handshakes=$2 name=$3 cores=$4 port server=""
  read -r -a argv <<<"$command"
  [ -x "${argv[0]}" ] || { echo "missing ${argv[0]}" >&2; exit 2; }
  with_free_port port start_counted "$name" ||
    { cat "$work/log" >&2; echo "$command did not come up on port $port" >&2; exit 1; }
  server=$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null || true)
  server=${server%% *}
  [ -n "$server" ] || { echo "no server process under strace" >&2; exit 1; }
  if ! taskset -c "$client_core" "$bench_bin" -addr "127.0.0.1:$port" -n "$handshakes" -c "$connections" \
      -timeout 10s >"$work/bench.$name" 2>&1; then
    cat "$work/bench.$name" >&2
    echo "$command: not every handshake completed; the counts would be wrong" >&2
    exit 1
  fi
  kill -TERM "$server"
  for _ in $(seq 150); do kill -0 "$tracer" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$tracer" 2>/dev/null; then
    echo "$command did not stop within 15 s of SIGTERM" >&2
    kill -KILL "$server" 2>/dev/null || true
  fi
  wait "$tracer" 2>/dev/null || true
  tracer=""
  [ -s "$work/alloc.$name" ] || { echo "$command wrote no allocation count (did it exit normally?)" >&2; exit 1; }
}

# "name calls" per system call of a strace -c summary.
calls_by_name() { awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4 }' "$1"; }

printf '%-44s %-8s %9s %9s  %s\n' server cores syscalls allocs "system calls per handshake by name"
for command in "$@"; do
  for cores in "${server_cores[@]}"; do
    counted_run "$command" "$small" small "$cores"
    counted_run "$command" "$large" large "$cores"
    calls_by_name "$work/strace.small" >"$work/calls.small"
    calls_by_name "$work/strace.large" >"$work/calls.large"
    awk -v n=$((large - small)) -v label="$command" -v cores="$cores" -v a0="$(cat "$work/alloc.small")" -v a1="$(cat "$work/alloc.large")" '
      FNR == NR { small[$1] = $2; names[$1]; next }
      { large[$1] = $2; names[$1] }
      END {
        total = 0
        for (c in names) { d[c] = (large[c] - small[c]) / n; total += d[c] }
        by = ""
        # Largest first; calls below 0.005 per handshake are start-up noise.
        for (k = 0; k < length(names); k++) {
          best = ""
          for (c in d) if (!(c in shown) && (best == "" || d[c] > d[best])) best = c
          shown[best]
          if (d[best] >= 0.005 || d[best] <= -0.005) by = by sprintf(" %s %.2f", best, d[best])
        }
        printf "%-44s %-8s %9.2f %9.2f %s\n", label, cores, total, (a1 - a0) / n, by
      }' "$work/calls.small" "$work/calls.large"
  done
done
