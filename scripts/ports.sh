# shellcheck shell=bash
# Free loopback ports for the scripts that start servers (the deployment
# tests, the benchmarks, the CI checks); sourced, not run. The C++ tests have
# the same in tests/harness.cc (freePort, listenOnFreePort).
#
# A port is taken from below the range the kernel picks the local ports of
# outgoing connections from (net.ipv4.ip_local_port_range, read at run
# time): a port inside that range, free when it is checked, can become the
# local port of any connection on the machine before the server binds it,
# and the bind then fails with "Address already in use". Below the range
# only a process that binds that very port can take it; that race is left
# to with_free_port, which starts again on another port.

# The range the kernel picks outgoing connections' ports from: "LOW HIGH".
ephemeral_range() {
  local range
  range=$(cat /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null) || range="32768 60999"
  # shellcheck disable=SC2086
  set -- $range
  echo "${1:-32768} ${2:-60999}"
}

# free_port NAME: sets NAME to a TCP port that no socket of any state uses
# (ss lists listeners, connections and TIME-WAIT alike), that this shell has
# not handed out before, below the ephemeral range (from 10000 up, or from
# 1024 where the range starts lower), or above it where the room below is
# smaller. It assigns rather than prints, so that the ports handed out are
# remembered: a $(...) would forget them with its subshell.
ports_handed_out=" "
free_port() {
  local low high first last candidate tries
  read -r low high < <(ephemeral_range)
  if ((low > 11024)); then first=10000; else first=1024; fi
  last=$((low - 1))
  if ((65535 - high > last - first)); then first=$((high + 1)) last=65535; fi
  ((first <= last)) || { echo "free_port: no port outside the ephemeral range $low-$high" >&2; return 1; }
  for ((tries = 0; tries < 1000; tries++)); do
    candidate=$((first + (RANDOM << 15 | RANDOM) % (last - first + 1)))
    [[ $ports_handed_out == *" $candidate "* ]] && continue
    [ -z "$(ss -Htan "sport = :$candidate" 2>/dev/null)" ] || continue
    ports_handed_out+="$candidate "
    printf -v "$1" '%s' "$candidate"
    return 0
  done
  echo "free_port: no free port in $first-$last" >&2
  return 1
}

# port_taken FILE...: true when one of the files (a server's log or error
# output) says that a bind failed because the port was in use: in Linux's
# words, Go's (Prometheus) or Windows' (dhgreetd.exe under Wine).
port_taken() {
  grep -qiE 'address already in use|only one usage of each socket address' "$@" 2>/dev/null
}

# The status by which a start function tells with_free_port that the port it
# was given was taken before its server could bind it.
port_was_taken=75

# with_free_port NAME COMMAND [ARG...]: sets NAME to a free port (free_port)
# and runs COMMAND, which starts what is to listen on it and returns once it
# does. While COMMAND returns $port_was_taken, it is run again on another
# port, five times in all. Returns COMMAND's status.
# Its locals are named apart, since COMMAND sees them (bash's locals are
# dynamic): a start function's own $name or $status must stay its caller's.
with_free_port() {
  local with_free_port_var=$1 with_free_port_try with_free_port_status
  shift
  for with_free_port_try in 1 2 3 4 5; do
    free_port "$with_free_port_var" || return 1
    with_free_port_status=0
    "$@" || with_free_port_status=$?
    ((with_free_port_status == port_was_taken)) || return "$with_free_port_status"
    echo "with_free_port: port ${!with_free_port_var} was taken before $1 could bind it" \
      "(attempt $with_free_port_try)" >&2
  done
  return "$with_free_port_status"
}

# listening_by PID PORT [HOLDER]: true when process PID holds a socket
# listening on the TCP port, or a process named HOLDER does (wineserver
# holds the sockets of a program under Wine), so that a listener of
# another process does not count.
listening_by() {
  local holders="pid=$1,"
  [ -z "${3:-}" ] || holders+="|\(\"$3\","
  ss -Htlnp "sport = :$2" 2>/dev/null | grep -qE "$holders"
}

# await_listener PID PORT LOG [SECONDS [HOLDER]]: waits until process PID
# (or HOLDER, as for listening_by) listens on PORT, up to SECONDS (default
# 20). Returns 0 once it does; $port_was_taken when the process ended and
# LOG says the port was in use (LOG may be written by a pipe's reader that
# lags the process: it is read again for half a second); 1 when it ended
# otherwise or the time ran out.
await_listener() {
  local pid=$1 port=$2 log=$3 limit=${4:-20} holder=${5:-} i j
  for ((i = 0; i < limit * 20; i++)); do
    listening_by "$pid" "$port" "$holder" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      for ((j = 0; j < 10; j++)); do
        port_taken "$log" && return "$port_was_taken"
        sleep 0.05
      done
      return 1
    fi
    sleep 0.05
  done
  return 1
}
