#!/usr/bin/env bash
# Checks dhgreetd.socket beside dhgreetd.service with systemd's own parser,
# that it listens on port 8081 of both address families, and that the
# service's stop timeout covers the longest drain: the handshake deadline
# plus the lingering close, read from the header that defines them. Exits 77
# (skipped) where systemd-analyze is missing.
#
# usage: socket_unit.sh SOCKET SERVICE DHGREETD SOURCE_DIR WORKDIR
set -euo pipefail
socket=$1 service=$2 server=$3 source=$4 work=$5

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: the socket unit was not verified (install systemd to check it)"
  exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"
cp "$socket" "$work/dhgreetd.socket"
sed "s|^ExecStart=[^ ]*|ExecStart=$server|" "$service" >"$work/dhgreetd.service"
status=0
output=$(systemd-analyze verify --man=no "$work/dhgreetd.socket" 2>&1) || status=$?
echo "systemd-analyze verify: status $status"
[ -z "$output" ] || echo "$output"
if [ "$status" -ne 0 ] || grep -q "dhgreetd\.socket" <<<"$output"; then
  fail "systemd-analyze verify rejected or warned about the socket unit"
fi

grep -qx "ListenStream=8081" "$socket" || fail "the socket does not listen on port 8081"
grep -qx "BindIPv6Only=both" "$socket" || fail "the socket is not for IPv6 and IPv4 both"
grep -q "^Service=" "$socket" && fail "the socket must activate dhgreetd.service, its namesake"

deadline=$(sed -n 's/.*handshakeTimeout = std::chrono::seconds{\([0-9]*\)};.*/\1/p' "$source/util/settings.h")
linger=$(sed -n 's/.*lingerTimeout = std::chrono::seconds{\([0-9]*\)};.*/\1/p' "$source/util/settings.h")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$service")
echo "drain at most ${deadline}s + ${linger}s; TimeoutStopSec=${stop}s"
if [ -z "$deadline" ] || [ -z "$linger" ] || [ -z "$stop" ]; then
  fail "cannot read the handshake deadline, the lingering bound or TimeoutStopSec (in seconds)"
elif [ "$stop" -le $((deadline + linger)) ]; then
  fail "TimeoutStopSec=${stop}s does not cover a drain of up to $((deadline + linger))s"
fi
[ "$failures" -eq 0 ] || exit 1
echo "socket unit OK"
