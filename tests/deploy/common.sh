# What the deployment tests share, sourced by each: the processes a test
# starts (their ids in `pids`), killed by stop_started, and free loopback
# ports.
pids=()
stop_started() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# free_port NAME: sets NAME to a loopback TCP port that nothing listens on
# and that this test has not handed out before. (It assigns rather than
# prints, so that the ports handed out are remembered: a $(...) would
# forget them with its subshell.)
used=" "
free_port() {
  local candidate  # not "port": a local of that name would hide the caller's
  while :; do
    candidate=$((20000 + RANDOM % 30000))
    [[ $used == *" $candidate "* ]] && continue
    ss -Hltn "sport = :$candidate" 2>/dev/null | grep -q . || break
  done
  used+="$candidate "
  printf -v "$1" '%s' "$candidate"
}
