#!/usr/bin/env bash
# Measures the server's CPU time per completed handshake in units, where a
# unit is one mpn_sec_powm modulo m = p/4 with a random 768-bit base and
# exponent, timed on the same core in the same run.
#
# dhgreetd runs pinned to one core, dhgreet-bench saturates it from the
# other core, and the server's user + system time comes from /proc/<pid>/stat
# before and after each run. Then the same with the server on both cores.
#
#   bench/measure.sh [build-dir]     (default: build)
#   MODES="one both" RUNS=5 DURATION=10s CONNECTIONS=16 bench/measure.sh build
# PORT picks the loopback port (default: a free one), SERVER another dhgreetd
# binary to measure against the same load generator.
#
#   MODES=compare COMPARE="ifma=build/dhgreetd gmp=build-gmp/dhgreetd" bench/measure.sh build
# runs the given servers side by side in one series, all pinned to the same
# core: per run the unit, then each server in turn under the spinning load,
# under the sleeping load with SLEEP_CONNECTIONS in flight (default 64), and
# with one client alone (-c 1) for its latency, so every row of every server
# has a unit from the same minute.
#
#   MODES=overhead bench/measure.sh build
#   MODES=overhead COMPARE="new=build/dhgreetd old=build-main/dhgreetd" NULL="build/bench/dhgreet-null-server -uring" bench/measure.sh build
# measures the per-connection overhead: the server (SERVER, or each of
# COMPARE) and the null server (NULL, default the build's
# dhgreet-null-server on epoll; add -uring to measure against io_uring),
# all pinned to the same core, alternating in one series: per run the
# unit, then each under the spinning load (CONNECTIONS in flight) and the
# sleeping load (SLEEP_CONNECTIONS, default 64). The kernels' figure, B and
# s per session, comes once per series from the micro-benchmark's
# BatchRatios (powerMod_batch + generatorPower_batch, full batches), or,
# where the batch kernels are absent, from PathRatios (the GMP path);
# KERNELS=0.17 gives it instead (for a server built another way than the
# micro-benchmark). Per run and load: the server's units per handshake, the
# null server's, the overhead = units - null - kernels, and the ratio
# (units - kernels) / null; then their medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-16}
port=${PORT:-}
# A free loopback port: other servers may hold the usual ones.
source scripts/ports.sh
[ -n "$port" ] || free_port port
server_core=${SERVER_CORE:-0}
client_core=${CLIENT_CORE:-1}

server_bin=${SERVER:-$build/dhgreetd}
bench_bin=$build/bench/dhgreet-bench
micro_bin=$build/bench/dhgreet-microbench
for bin in "$server_bin" "$bench_bin" "$micro_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first (cmake --build $build)" >&2; exit 2; }
done
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed" >&2; exit 2; }

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

ticks=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks (fields 14 and 15).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Starts dhgreetd under the given taskset core list; its log goes to a file,
# as a real deployment's would.
# The server is a command: a path, then any flags of its own.
start_server() {
  local -a command
  read -r -a command <<<"${2:-$server_bin}"
  taskset -c "$1" "${command[@]}" -addr "127.0.0.1:$port" 2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; echo "dhgreetd exited" >&2; exit 1; }
    if "$bench_bin" -addr "127.0.0.1:$port" -n 1 -c 1 >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "dhgreetd did not come up on port $port" >&2
  exit 1
}

# Seconds of CPU per unit, timed on the server's core while the server idles.
unit_seconds() {
  taskset -c "$server_core" "$micro_bin" --benchmark_filter='^Unit_mpn_sec_powm$' \
    --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    awk -F': ' '/"cpu_time"/ { gsub(/,/, "", $2); print $2 * 1e-9; exit }'
}

json_field() { sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p" "$2" | head -1; }
# The same for Google Benchmark's numbers, which may have an exponent.
json_number() { sed -n "s/.*\"$1\": \([-0-9.e+]*\).*/\1/p" "$2" | head -1; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One loaded run: prints "units cpu_us_per_handshake unit_us per_second p50 p90 p99 max busy failures
# per_core" (per_core: handshakes per second of server CPU).
loaded_run() {
  local client_cores=$1 unit=$2 before after out=$work/run.json
  shift 2
  taskset -c "$client_cores" "$bench_bin" -addr "127.0.0.1:$port" -c "$connections" "$@" -d 1s >/dev/null || true
  before=$(cpu_ticks "$server_pid")
  taskset -c "$client_cores" "$bench_bin" -addr "127.0.0.1:$port" -c "$connections" "$@" \
    -d "$duration" -json >"$out" || true
  after=$(cpu_ticks "$server_pid")
  local handshakes seconds rate p50 p90 p99 max failures
  handshakes=$(json_field handshakes "$out")
  seconds=$(json_field seconds "$out")
  rate=$(json_field per_second "$out")
  p50=$(json_field p50 "$out"); p90=$(json_field p90 "$out"); p99=$(json_field p99 "$out"); max=$(json_field max "$out")
  failures=$(sed -n 's/.*"failures": {\(.*\)}.*/\1/p' "$out" | tr -cd '0-9 ,' | tr ',' '\n' | awk '{ s += $NF } END { print s + 0 }')
  awk -v b="$before" -v a="$after" -v t="$ticks" -v h="$handshakes" -v u="$unit" -v s="$seconds" \
      -v r="$rate" -v p50="$p50" -v p90="$p90" -v p99="$p99" -v mx="$max" -v f="$failures" 'BEGIN {
    cpu = (a - b) / t / h
    printf "%.3f %.1f %.1f %.1f %s %s %s %s %.2f %d %.0f\n", cpu / u, cpu * 1e6, u * 1e6, r, p50, p90, p99, mx, (a - b) / t / s, f, 1 / cpu
  }'
}

report() {
  local title=$1 file=$2
  echo "== $title ($runs runs of $duration, $connections in flight)"
  printf '%-6s %9s %10s %9s %12s %8s %8s %8s %8s %6s %8s %9s\n' run units cpu_us unit_us handshakes/s \
    p50_ms p90_ms p99_ms max_ms busy failed per_core
  awk '{ printf "%-6d %9s %10s %9s %12s %8s %8s %8s %8s %6s %8s %9s\n", NR, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11 }' "$file"
  local medians=""
  for col in 1 2 3 4 5 6 7 8 9 10 11; do medians+="$(awk -v c=$col '{ print $c }' "$file" | median) "; done
  # shellcheck disable=SC2086
  printf '%-6s %9s %10s %9s %12s %8s %8s %8s %8s %6s %8s %9s\n' median $medians
}

modes=${MODES:-one both}

# The server on one core, the load from the other: once with dhgreet-bench
# polling without sleeping (-spin), so that on loopback the server is not
# charged for waking the load generator at every reply, and once with it
# sleeping in epoll as an ordinary client does.
if [[ " $modes " == *" one "* ]]; then
  start_server "$server_core"
  : >"$work/spin.txt"
  : >"$work/sleep.txt"
  for _ in $(seq "$runs"); do
    unit=$(unit_seconds)
    loaded_run "$client_core" "$unit" -spin >>"$work/spin.txt"
    loaded_run "$client_core" "$unit" >>"$work/sleep.txt"
  done
  stop_server
  report "server on core $server_core, dhgreet-bench -spin on core $client_core" "$work/spin.txt"
  echo
  report "server on core $server_core, dhgreet-bench (sleeping in epoll) on core $client_core" "$work/sleep.txt"
  echo
fi

# The server on both cores, sharing them with the load generator.
if [[ " $modes " == *" both "* ]]; then
  start_server "$server_core,$client_core"
  : >"$work/both.txt"
  for _ in $(seq "$runs"); do loaded_run "$server_core,$client_core" "$(unit_seconds)" >>"$work/both.txt"; done
  stop_server
  report "server on both cores, dhgreet-bench beside it" "$work/both.txt"
fi

# For the modes that run servers side by side: starts each "label=command"
# of `entries` pinned to the server's core, each on a port of its own
# (labels, ports and pids, by index), and empties its result files, one for
# each suffix given; stop_all stops them all, at exit too.
start_all() {
  labels=() ports=() pids=()
  local base_port=$port entry label bin suffix
  for entry in "${entries[@]}"; do
    label=${entry%%=*} bin=${entry#*=}
    [ -x "${bin%% *}" ] || { echo "missing ${bin%% *}" >&2; exit 2; }
    free_port port
    [ "$port" != "$base_port" ] || free_port port
    start_server "$server_core" "$bin"
    labels+=("$label") ports+=("$port") pids+=("$server_pid")
    server_pid=""
    for suffix in "$@"; do : >"$work/$label.$suffix"; done
  done
  trap 'stop_all; rm -rf "$work"' EXIT
}
stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }

# Servers side by side, one series: see the header.
if [[ " $modes " == *" compare "* ]]; then
  read -r -a entries <<<"${COMPARE:?COMPARE=\"label=path ...\" is needed for MODES=compare}"
  start_all spin sleep alone
  for _ in $(seq "$runs"); do
    unit=$(unit_seconds)
    for k in "${!labels[@]}"; do
      port=${ports[$k]} server_pid=${pids[$k]}
      loaded_run "$client_core" "$unit" -spin >>"$work/${labels[$k]}.spin"
      (connections=${SLEEP_CONNECTIONS:-64}; loaded_run "$client_core" "$unit") >>"$work/${labels[$k]}.sleep"
      (connections=1; loaded_run "$client_core" "$unit" -spin) >>"$work/${labels[$k]}.alone"
    done
  done
  server_pid=""
  for label in "${labels[@]}"; do
    report "$label: server on core $server_core, dhgreet-bench -spin on core $client_core" "$work/$label.spin"
    echo
    (connections=${SLEEP_CONNECTIONS:-64}; report "$label: the same, dhgreet-bench sleeping in epoll" "$work/$label.sleep")
    echo
    (connections=1; report "$label: one client alone (-spin)" "$work/$label.alone")
    awk -v l="$label" '{ print $5 / ($3 / 1000) }' "$work/$label.alone" | median |
      awk -v l="$label" '{ printf "%s: one-client p50 latency %.2f units\n", l, $1 }'
    echo
  done
fi

# The per-connection overhead against the null server, one series: see the
# header.
if [[ " $modes " == *" overhead "* ]]; then
  null_command=${NULL:-$build/bench/dhgreet-null-server}
  read -r -a entries <<<"${COMPARE:-dhgreetd=$server_bin}"
  entries+=("null=$null_command")
  start_all spin sleep

  kernels=${KERNELS:-}
  kernels_from="KERNELS"
  if [ -z "$kernels" ]; then
    taskset -c "$server_core" "$micro_bin" --benchmark_filter='^BatchRatios/' --benchmark_format=json \
      >"$work/kernels.json" 2>/dev/null || true
    if grep -q '"powerMod_batch"' "$work/kernels.json"; then
      kernels=$(awk -v a="$(json_number powerMod_batch "$work/kernels.json")" \
                    -v b="$(json_number generatorPower_batch "$work/kernels.json")" 'BEGIN { print a + b }')
      kernels_from="BatchRatios, powerMod_batch + generatorPower_batch"
    else
      taskset -c "$server_core" "$micro_bin" --benchmark_filter='^PathRatios/' --benchmark_format=json \
        >"$work/kernels.json" 2>/dev/null || true
      kernels=$(awk -v a="$(json_number powerMod_gmp "$work/kernels.json")" \
                    -v b="$(json_number generatorPower_gmp "$work/kernels.json")" 'BEGIN { print a + b }')
      kernels_from="PathRatios (no batch kernels here), powerMod_gmp + generatorPower_gmp"
    fi
  fi

  null_index=$((${#labels[@]} - 1))
  for _ in $(seq "$runs"); do
    unit=$(unit_seconds)
    for k in "${!labels[@]}"; do
      port=${ports[$k]} server_pid=${pids[$k]}
      loaded_run "$client_core" "$unit" -spin >>"$work/${labels[$k]}.spin"
      (connections=${SLEEP_CONNECTIONS:-64}; loaded_run "$client_core" "$unit") >>"$work/${labels[$k]}.sleep"
    done
  done
  server_pid=""

  echo "== per-connection overhead against the null server ($null_command), server on core $server_core," \
       "dhgreet-bench on core $client_core, $runs runs of $duration"
  echo "kernels: $kernels units per session ($kernels_from)"
  for load in spin sleep; do
    if [ "$load" = spin ]; then in_flight=$connections what="-spin"; else in_flight=${SLEEP_CONNECTIONS:-64} what="sleeping"; fi
    for k in $(seq 0 $((null_index - 1))); do
      label=${labels[$k]}
      echo
      echo "-- $label, dhgreet-bench $what, $in_flight in flight"
      printf '%-6s %9s %9s %9s %9s %9s %8s\n' run units null overhead ratio unit_us failed
      # Row k of the server and row k of the null server come from the same run.
      paste -d' ' "$work/$label.$load" "$work/null.$load" | awk -v kern="$kernels" '{
        u = $1; n = $12
        printf "%-6d %9.3f %9.3f %9.3f %9.2f %9s %8d\n", NR, u, n, u - n - kern, (u - kern) / n, $3, $10 + $21
      }' >"$work/$label.$load.rows"
      cat "$work/$label.$load.rows"
      medians=""
      for col in 2 3 4 5 6 7; do medians+="$(awk -v c=$col '{ print $c }' "$work/$label.$load.rows" | median) "; done
      # shellcheck disable=SC2086
      printf '%-6s %9.3f %9.3f %9.3f %9.2f %9s %8s\n' median $medians
    done
  done
fi
