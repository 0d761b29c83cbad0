# What the deployment tests share, sourced by each: the processes a test
# starts (their ids in `pids`), killed by stop_started, and free loopback
# ports (scripts/ports.sh: free_port, with_free_port, await_listener).
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/ports.sh"
pids=()
stop_started() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
