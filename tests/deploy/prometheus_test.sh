#!/usr/bin/env bash
# Debian's Prometheus scrapes a real dhgreetd's metrics endpoint on
# loopback, with the alert rules of deploy/prometheus loaded, while a known
# mix of clients runs: greeted, trivial key, EOF, unexpected EOF, reset, and
# idle connections past the server's room, under a limit of 64 descriptors
# (prlimit), some of which the server cuts ("read timed out") and the rest
# of which end with EOF. Then Prometheus' HTTP API must give the counters
# of the mix, each equal to the count of its line in the server's log, and
# the rules must have evaluated without error; `promtool check metrics`
# must pass on the exposition, and every query of the Grafana dashboard
# must return data from that Prometheus. Also: a bad DHGREETD_METRICS address, and
# one already taken, stop the server at start with "Listen:" and status 1.
# Exit status 77 (skipped) where prometheus, promtool, curl or python3 is
# missing. Everything runs in a temporary directory, removed at the end.
#
#   prometheus_test.sh DHGREETD DHGREET RULES_DIR DASHBOARD
set -euo pipefail
dhgreetd=$1 dhgreet=$2 rules=$3 dashboard=$4
for tool in prometheus promtool curl python3 prlimit; do
  command -v $tool >/dev/null ||
    { echo "SKIP: $tool is not installed (bash scripts/deps.sh installs it: package prometheus, curl, python3, util-linux)"; exit 77; }
done
work=$(mktemp -d)
source "$(dirname "$0")/common.sh"
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- dhgreetd log (last lines)" >&2
  tail -n 20 "$work/server.log" 2>/dev/null | cut -c1-100 >&2 || true
  echo "--- prometheus log (last lines)" >&2
  tail -n 10 "$work/prometheus.log" 2>/dev/null >&2 || true
  exit 1
}

free_port port
free_port metrics

# ---- Start-up failures: the variable's address is checked like -addr's.
for bad in "nonsense|Listen:metrics endpoint: missing port in address" \
  "127.0.0.1:$port|Listen:metrics endpoint: Address already in use"; do
  value=${bad%%|*} line=${bad#*|}
  status=0
  DHGREETD_METRICS=$value timeout 10 "$dhgreetd" -addr "127.0.0.1:$port" 2>"$work/bad.log" || status=$?
  [ "$status" -eq 1 ] || fail "DHGREETD_METRICS=$value: status $status, not 1"
  grep -qF " $line" "$work/bad.log" || fail "DHGREETD_METRICS=$value: no \"$line\" line: $(cat "$work/bad.log")"
done 2>/dev/null

# ---- The server, 64 descriptors, its endpoint on $metrics. A port taken
# before the server bound it (either of the two) means two fresh ones.
limit=64
start_server() {
  if [ -n "$server_pid" ]; then free_port metrics; fi
  DHGREETD_METRICS=127.0.0.1:$metrics prlimit --nofile=$limit:$limit "$dhgreetd" -addr "127.0.0.1:$port" \
    2>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  await_listener $server_pid "$port" "$work/server.log" && await_listener $server_pid "$metrics" "$work/server.log"
}
server_pid=""
with_free_port port start_server || fail "dhgreetd did not listen on 127.0.0.1:$port and 127.0.0.1:$metrics"
probes=0
for _ in $(seq 100); do
  if "$dhgreet" -addr "127.0.0.1:$port" -timeout 2s >/dev/null 2>&1; then probes=1; break; fi
  kill -0 $server_pid 2>/dev/null || fail "dhgreetd exited"
  sleep 0.1
done
[ "$probes" -eq 1 ] || fail "dhgreetd did not answer"

curl -sf "http://127.0.0.1:$metrics/metrics" >"$work/exposition" || fail "no answer on /metrics"
promtool check metrics <"$work/exposition" || fail "promtool check metrics"

# ---- Prometheus, scraping every second, with the rules.
mkdir "$work/data"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules/dhgreet-rules.yml
scrape_configs:
  - job_name: dhgreetd
    static_configs:
      - targets: ['127.0.0.1:$metrics']
EOF
start_prometheus() {
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address="127.0.0.1:$web" >"$work/prometheus.log" 2>&1 &
  pids+=($!)
  await_listener $! "$web" "$work/prometheus.log" 60
}
with_free_port web start_prometheus || fail "Prometheus did not listen on 127.0.0.1:$web"
api=http://127.0.0.1:$web/api/v1
# One value of an instant query (a sum, so one series or none): empty when none.
query() {
  curl -sf --get "$api/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
for _ in $(seq 150); do
  [ "$(query 'sum(up{job="dhgreetd"})' 2>/dev/null)" = 1 ] && break
  sleep 0.2
done
[ "$(query 'sum(up{job="dhgreetd"})')" = 1 ] || fail "Prometheus does not scrape the endpoint"

# ---- The mix.
greeted=5 trivial=3 eof=4 unexpected=2 reset=3 idle=$limit
for _ in $(seq $greeted); do "$dhgreet" -addr "127.0.0.1:$port" -timeout 5s >/dev/null || fail "a client failed"; done
greeted=$((greeted + probes))
cuts=$(python3 - "$port" $trivial $eof $unexpected $reset $idle <<'EOF'
import socket, struct, sys, time
port, trivial, eof, unexpected, reset, idle = (int(a) for a in sys.argv[1:])
def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=10)
def wait_closed(s):
    # The server closes when its session ends; reading to the end waits for it.
    s.settimeout(10)
    while s.recv(4096):
        pass
    s.close()
for _ in range(trivial):
    s = connect(); s.sendall(bytes(96)); wait_closed(s)
for _ in range(eof):
    s = connect(); s.shutdown(socket.SHUT_WR); wait_closed(s)
for _ in range(unexpected):
    s = connect(); s.sendall(b"x" * 10); s.shutdown(socket.SHUT_WR); wait_closed(s)
for _ in range(reset):
    s = connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # a reset instead of a FIN
time.sleep(0.5)
# Idle connections, more than 64 descriptors hold: the server cuts some to
# make room. A cut one sees the end of stream; count them once no more come.
held = [connect() for _ in range(idle)]
for s in held:
    s.setblocking(False)
cut, last_change, deadline = set(), time.monotonic(), time.monotonic() + 20
while time.monotonic() < deadline and time.monotonic() - last_change < 2:
    for i, s in enumerate(held):
        if i in cut:
            continue
        try:
            if s.recv(1) == b"":
                cut.add(i); last_change = time.monotonic()
        except BlockingIOError:
            pass
    time.sleep(0.05)
for s in held:
    s.close()
print(len(cut))
EOF
) || fail "the client mix failed"
[ "$cuts" -ge 1 ] || fail "no idle connection was cut for room"
total=$((greeted + trivial + eof + unexpected + reset + idle))

# Every session ended (the log has a line for each) and Prometheus has
# scraped since.
lines() { grep -cF -- "$1" "$work/server.log" || true; }
for _ in $(seq 200); do
  [ "$(query 'sum(dhgreet_sessions_total)')" = "$total" ] && [ "$(query 'dhgreet_sessions_in_flight')" = 0 ] && break
  sleep 0.1
done

# ---- The counters: against the mix and against the log.
check() {  # name, expected, query
  local got
  got=$(query "$3")
  echo "$1: $got (expected $2)"
  [ "$got" = "$2" ] || fail "$1: Prometheus has '$got', expected $2"
}
check "connections accepted" $total 'dhgreet_connections_accepted_total'
check "sessions ended" $total 'sum(dhgreet_sessions_total)'
check "sessions in flight" 0 'dhgreet_sessions_in_flight'
check "greeted" $greeted 'sum(dhgreet_sessions_total{outcome="greeted"})'
check "greeted, B: lines" "$(lines ' B: ')" 'sum(dhgreet_sessions_total{outcome="greeted"})'
check "trivial key" $trivial 'sum(dhgreet_sessions_total{outcome="trivial_key"})'
check "trivial key lines" "$(lines ' trivial key')" 'sum(dhgreet_sessions_total{outcome="trivial_key"})'
check "EOF" $((eof + idle - cuts)) 'sum(dhgreet_sessions_total{outcome="eof"})'
check "EOF lines" "$(lines 'Read(ya):  EOF')" 'sum(dhgreet_sessions_total{outcome="eof"})'
check "unexpected EOF" $unexpected 'sum(dhgreet_sessions_total{outcome="unexpected_eof"})'
check "unexpected EOF lines" "$(lines 'Read(ya):  unexpected EOF')" 'sum(dhgreet_sessions_total{outcome="unexpected_eof"})'
check "reset" $reset 'sum(dhgreet_sessions_total{outcome="reset"})'
check "reset lines" "$(lines 'Read(ya):  Connection reset by peer')" 'sum(dhgreet_sessions_total{outcome="reset"})'
check "cut for room" "$cuts" 'sum(dhgreet_sessions_total{outcome="cut_for_room"})'
check "read timed out lines" "$(lines 'Read(ya):  read timed out')" \
  'sum(dhgreet_sessions_total{outcome=~"cut_for_room|read_timed_out"})'
check "no other outcome" 0 \
  'sum(dhgreet_sessions_total{outcome!~"greeted|trivial_key|eof|unexpected_eof|reset|cut_for_room"})'
check "sessions timed" $total 'dhgreet_session_duration_seconds_count'
check "Accept: lines" "$(lines ' Accept: ')" 'sum(dhgreet_accept_errors_total) or vector(0)'
check "descriptor limit" $limit 'dhgreet_max_fds'
check "log lines dropped" 0 'dhgreet_log_lines_dropped_total'
# Every greeted session computed B and s in a batch on the IFMA path; the
# GMP path has no batches.
batched=0
[ "$(query 'count(dhgreet_build_info{path="ifma"})')" = 1 ] && batched=$greeted
check "sessions in batches of B" $batched 'sum(dhgreet_batch_sessions_sum{kind="B"})'
check "sessions in batches of s" $batched 'sum(dhgreet_batch_sessions_sum{kind="s"})'
check "build info" 1 'count(dhgreet_build_info{version!="",path=~"ifma|gmp",backend=~"io_uring|epoll"})'

# The rules were evaluated on these series without an error.
curl -sf "$api/rules" | python3 -c '
import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
rules = [r for g in groups for r in g["rules"]]
bad = [r["name"] for r in rules if r.get("health") != "ok"]
assert len(rules) == 6 and not bad, (len(rules), bad)
print("rules:", ", ".join(r["name"] for r in rules), "evaluated, health ok")
' || fail "the alert rules did not evaluate"

# Every query of the dashboard, with its variables as Grafana sets them
# for "All" instances and a 1-minute rate window, returns at least one
# series; so does its variable's own query.
python3 - "$dashboard" "$api" <<'EOF' || fail "a query of the dashboard returned no data"
import json, sys, urllib.parse, urllib.request
dashboard, api = sys.argv[1:]
def get(path, **params):
    with urllib.request.urlopen(api + path + "?" + urllib.parse.urlencode(params, doseq=True)) as r:
        body = json.load(r)
    assert body["status"] == "success", body
    return body["data"]
def panels(ps):
    for p in ps:
        yield p
        yield from panels(p.get("panels", []))
d = json.load(open(dashboard))
exprs = [t["expr"] for p in panels(d["panels"]) for t in p.get("targets", [])]
assert exprs, "no queries"
empty = []
for e in exprs:
    q = e.replace("$instance", ".+").replace("$__rate_interval", "1m")
    if not get("/query", query=q)["result"]:
        empty.append(e)
for v in d["templating"]["list"]:
    metric = v["definition"].removeprefix("label_values(").split(",")[0].strip()
    if not get("/series", **{"match[]": metric}):
        empty.append(v["definition"])
assert not empty, "no data: " + "; ".join(empty)
print(f"dashboard: {len(exprs)} queries, each with data")
EOF

kill -TERM $server_pid
wait $server_pid || fail "dhgreetd did not drain with status 0"
echo "PASS: Prometheus scraped $total sessions ($cuts cut for room) and agrees with the log"
