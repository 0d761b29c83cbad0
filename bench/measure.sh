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
# binary to measure against the same load generator. dhgreetd becomes its
# io_uring sibling (dhgreetd-io_uring, the same process, so the same
# /proc/<pid>/stat) where the kernel allows io_uring; DHGREET_TEST_EPOLL=1
# in the environment measures it on epoll.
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
#
#   MODES=spread bench/measure.sh build
#   MODES=spread COMPARE="ifma=build/dhgreetd gmp=build-gmp/dhgreetd" SPREAD_CORES=0-7 bench/measure.sh build
# measures the server (SERVER, or each of COMPARE: a -DDHGREET_IFMA=OFF
# build for the GMP path) pinned to one core against the same server free
# on several, alternating in one series. SPREAD_CORES (default: the cores
# this script may use) are taken in order: the server's n first, as many
# event loops as cores, and dhgreet-bench's after them, never on the
# server's. Per run and server the unit, then the server freshly started
# on each n of SPREAD (default "1 3 7") and of SATURATE (default "1 2 3"):
# - on SPREAD: its idle CPU per loop (IDLE_SECONDS, default 10, with no
#   load: CPU ticks / loops / time), its units per handshake under the
#   sleeping client at each of SPREAD_CONNECTIONS in flight (default
#   "16 64 256") and a lone client's p50 latency (-c 1 -spin), the client
#   on the last core in every setting, so that the offered load is the same;
# - on SATURATE: its handshakes per second under dhgreet-bench -spin with
#   SATURATE_CONNECTIONS (default 32) in flight per server core, on n + 1
#   cores of its own (one thread each) or what is left beside the server.
# Before the series and after it, the unit on each core in turn and, for
# each n of SATURATE, what the first n cores could serve at most against
# the first alone: a shared or virtual machine's cores need not be equally
# fast, and a saturated ratio is read against that ceiling.
# A setting that the cores cannot hold is said and left out. Then per
# server the medians and ranges over runs, and the ratios to the first
# setting taken run by run.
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
  taskset -c "${1:-$server_core}" "$micro_bin" --benchmark_filter='^Unit_mpn_sec_powm$' \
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

# The server pinned to one core against the server free on several, one
# series: see the header. The cores the mode may use, in order: the
# server's n come first, dhgreet-bench's after them.
if [[ " $modes " == *" spread "* ]]; then
  read -r -a entries <<<"${COMPARE:-dhgreetd=$server_bin}"
  core_list=${SPREAD_CORES:-$(taskset -pc $$ | sed 's/.*: //')}
  read -r -a cores < <(tr ',' '\n' <<<"$core_list" |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) printf "%d ", i; else printf "%d ", $1 } END { print "" }')
  read -r -a spreads <<<"${SPREAD:-1 3 7}"
  read -r -a saturates <<<"${SATURATE:-1 2 3}"
  read -r -a in_flights <<<"${SPREAD_CONNECTIONS:-16 64 256}"
  idle_seconds=${IDLE_SECONDS:-10}
  per_loop=${SATURATE_CONNECTIONS:-32}
  total=${#cores[@]}
  server_core=${cores[0]}
  sleep_core=${cores[$((total - 1))]}
  # The first n cores, as taskset takes them; and k cores after those.
  first_cores() { local IFS=,; echo "${cores[*]:0:$1}"; }
  after_cores() { local IFS=,; echo "${cores[*]:$1:$2}"; }
  # How many bench cores the saturated run on n server cores gets: n + 1,
  # or what is left beside the server.
  bench_cores_for() { local left=$((total - $1)); echo $(($1 + 1 < left ? $1 + 1 : left)); }
  in_list() { [[ " $2 " == *" $1 "* ]]; }

  # What this machine's cores hold, said before the series.
  echo "== server pinned and spread, $runs runs of $duration; cores ${cores[*]}," \
       "the unit on core $server_core, the sleeping client and the lone client on core $sleep_core"
  settings=()
  for n in $(printf '%s\n' "${spreads[@]}" "${saturates[@]}" | sort -nu); do
    measured=""
    if in_list "$n" "${spreads[*]}"; then
      if ((n < total)); then measured+=", CPU per handshake, lone client, idle"
      else echo "server on n = $n: CPU per handshake, lone client and idle not measured ($n + 1 cores needed, $total here)"; fi
    fi
    if in_list "$n" "${saturates[*]}"; then
      k=$(bench_cores_for "$n")
      if ((k < 1)); then echo "server on n = $n: saturated throughput not measured (no core left for dhgreet-bench)"
      else
        measured+=", saturated throughput (dhgreet-bench -spin -threads $k on cores $(after_cores "$n" "$k"), $((n * per_loop)) in flight)"
        ((k > n)) || echo "server on n = $n: dhgreet-bench gets only $k cores beside it and may not saturate it (see busy)"
      fi
    fi
    if [ -n "$measured" ]; then
      settings+=("$n")
      echo "server on n = $n (cores $(first_cores "$n")): ${measured#, }"
    fi
  done
  ((${#settings[@]} > 0)) || { echo "nothing fits on ${total} cores" >&2; exit 2; }

  # The cores of a shared or virtual machine need not be equally fast: the
  # unit on each core in turn, and what the first n could serve at most
  # against the first alone, were the server as cheap on each as there
  # (the sum of unit(first) / unit(i) over them). A saturated ratio is
  # read against it; said before the series and after it, since it drifts.
  core_speeds() {
    local unit_by_core=() line c i n
    for c in "${cores[@]}"; do unit_by_core+=("$(unit_seconds "$c")"); done
    line="$1: the unit on each core, us:"
    for i in "${!cores[@]}"; do line+=" ${cores[$i]}:$(awk -v u="${unit_by_core[$i]}" 'BEGIN { printf "%.1f", u * 1e6 }')"; done
    echo "$line"
    line="$1: what the first n cores could serve at most, against the first alone:"
    for n in "${saturates[@]}"; do
      ((n <= total)) || continue
      line+=" $n: $(printf '%s\n' "${unit_by_core[@]:0:$n}" | awk -v u0="${unit_by_core[0]}" '{ s += u0 / $1 } END { printf "%.2f", s }')"
    done
    echo "$line"
  }
  core_speeds before

  for entry in "${entries[@]}"; do
    bin=${entry#*=}
    [ -x "${bin%% *}" ] || { echo "missing ${bin%% *}" >&2; exit 2; }
    : >"$work/${entry%%=*}.spread"
  done

  # Lines "run figure n value" per server; each run times the unit, then
  # each server on 1, 2, ... cores in turn, freshly started for each.
  for run in $(seq "$runs"); do
    for entry in "${entries[@]}"; do
      label=${entry%%=*} out=$work/${entry%%=*}.spread
      unit=$(unit_seconds)
      echo "$run unit 0 $(awk -v u="$unit" 'BEGIN { printf "%.1f", u * 1e6 }')" >>"$out"
      for n in "${settings[@]}"; do
        start_server "$(first_cores "$n")" "${entry#*=}"
        if in_list "$n" "${spreads[*]}" && ((n < total)); then
          # Idle: CPU ticks over the loops and the time, in ms per second.
          before=$(cpu_ticks "$server_pid")
          sleep "$idle_seconds"
          after=$(cpu_ticks "$server_pid")
          awk -v r="$run" -v n="$n" -v b="$before" -v a="$after" -v t="$ticks" -v s="$idle_seconds" \
            'BEGIN { printf "%d idle %d %.3f\n", r, n, (a - b) / t / n / s * 1000 }' >>"$out"
          for c in "${in_flights[@]}"; do
            (connections=$c; loaded_run "$sleep_core" "$unit") |
              awk -v r="$run" -v n="$n" -v c="$c" '{ print r, "cpu" c, n, $1; print r, "failed", n, $10 }' >>"$out"
          done
          (connections=1; loaded_run "$sleep_core" "$unit" -spin) |
            awk -v r="$run" -v n="$n" '{ print r, "p50", n, $5; print r, "p50units", n, $5 / ($3 / 1000); print r, "failed", n, $10 }' >>"$out"
        fi
        k=$(bench_cores_for "$n")
        if in_list "$n" "${saturates[*]}" && ((k >= 1)); then
          (connections=$((n * per_loop)); loaded_run "$(after_cores "$n" "$k")" "$unit" -spin -threads "$k") |
            awk -v r="$run" -v n="$n" '{ print r, "saturated", n, $4; print r, "busy", n, $9; print r, "failed", n, $10 }' >>"$out"
        fi
        stop_server
      done
    done
  done

  core_speeds after

  # The values of one figure on n cores, one per run ("run value").
  figure_values() { awk -v k="$2" -v n="$3" '$2 == k && $3 == n { v[$1] += $4; seen[$1] } END { for (r in seen) print r, v[r] }' "$1" | sort; }
  # "median (min to max)" of the numbers on stdin, "-" without any: four
  # figures, or whole numbers from 1000 up.
  stats() { sort -g | awk 'function f(x) { return sprintf(x < 1000 ? "%.4g" : "%.0f", x) }
    { v[NR] = $1 } END {
      if (NR == 0) { print "-"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print NR == 1 ? f(m) : f(m) " (" f(v[1]) " to " f(v[NR]) ")" }'; }
  figures=()
  for c in "${in_flights[@]}"; do figures+=("cpu$c:units per handshake, sleeping client, $c in flight"); done
  figures+=("p50:lone client p50 latency, ms (-c 1 -spin)" "p50units:the same in units"
            "saturated:saturated handshakes/s (-spin, $per_loop in flight per core)"
            "busy:server cores busy in the saturated run" "idle:idle CPU per loop, ms per second ($idle_seconds s)"
            "failed:failed handshakes per run")
  ratios=()
  for c in "${in_flights[@]}"; do ratios+=("cpu$c:CPU per handshake, $c in flight"); done
  ratios+=("p50:lone client p50 latency" "saturated:saturated handshakes/s")

  for entry in "${entries[@]}"; do
    label=${entry%%=*} out=$work/${entry%%=*}.spread
    echo
    echo "-- $label (${entry#*=}): medians over $runs runs (range in brackets), by cores the server may use;" \
         "the unit $(figure_values "$out" unit 0 | awk '{ print $2 }' | stats) us"
    printf '%-58s' figure
    for n in "${settings[@]}"; do printf ' %-28s' "on $n"; done
    echo
    for figure in "${figures[@]}"; do
      key=${figure%%:*}
      printf '%-58s' "${figure#*:}"
      for n in "${settings[@]}"; do
        printf ' %-28s' "$(figure_values "$out" "$key" "$n" | awk '{ print $2 }' | stats)"
      done
      echo
    done
    one=${settings[0]}
    echo "ratios against $one core, run by run:"
    for ratio in "${ratios[@]}"; do
      key=${ratio%%:*}
      for n in "${settings[@]}"; do
        [ "$n" = "$one" ] && continue
        value=$(join <(figure_values "$out" "$key" "$one") <(figure_values "$out" "$key" "$n") |
          awk '$2 > 0 { print $3 / $2 }' | stats)
        [ "$value" = - ] || printf '  %-58s %s\n' "${ratio#*:}, $n over $one:" "$value"
      done
    done
    echo "run by run (the unit in us; the figures on ${settings[*]} cores, in the order above):"
    awk -v runs="$runs" -v settings="${settings[*]}" -v keys="${figures[*]%%:*}" '
      { v[$1, $2, $3] += $4; seen[$1, $2, $3] }
      END {
        ns = split(settings, n, " "); nk = split(keys, k, " ")
        for (r = 1; r <= runs; r++) {
          row = sprintf("  %d: unit %.0f", r, v[r, "unit", 0])
          for (i = 1; i <= nk; i++) {
            row = row "  " k[i]
            for (j = 1; j <= ns; j++) {
              x = v[r, k[i], n[j]]
              row = row (j == 1 ? " " : "/") (!((r, k[i], n[j]) in seen) ? "-" : sprintf(x < 1000 ? "%.4g" : "%.0f", x))
            }
          }
          print row
        }
      }' "$out"
  done
fi
