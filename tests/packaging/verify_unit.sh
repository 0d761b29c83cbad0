#!/usr/bin/env bash
# Checks dhgreetd.service with systemd's own parser: every directive must be
# known and valid, Documentation= must name our man page, and the hardening
# must keep systemd's exposure estimate low. Exits 77 (skipped) where
# systemd-analyze is missing.
#
# usage: verify_unit.sh UNIT DHGREETD MANPAGE WORKDIR
set -euo pipefail
unit=$1 server=$2 manpage=$3 work=$4

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: the unit was not verified (install systemd to check it)"
  exit 77
fi

# The unit names the installed server, which need not exist here: verify a
# copy that runs the one just built, with the man page where man finds it.
rm -rf "$work"
mkdir -p "$work/man/man8"
sed "s|^ExecStart=[^ ]*|ExecStart=$server|" "$unit" >"$work/dhgreetd.service"
cp "$manpage" "$work/man/man8/dhgreetd.8"
grep -q "^ExecStart=$server " "$work/dhgreetd.service" || { echo "FAIL: no ExecStart line in $unit"; exit 1; }

man_check=--man=yes
command -v man >/dev/null || { man_check=--man=no; echo "man not found: Documentation= not checked"; }

status=0
output=$(MANPATH="$work/man" systemd-analyze verify "$man_check" "$work/dhgreetd.service" 2>&1) || status=$?
echo "systemd-analyze verify: status $status"
[ -z "$output" ] || echo "$output"
# Unknown keys and bad values are only warnings, with status 0.
if [ "$status" -ne 0 ] || grep -q "dhgreetd\.service" <<<"$output"; then
  echo "FAIL: systemd-analyze verify rejected or warned about the unit"
  exit 1
fi

# journald's default rate limit would drop most "B:" lines under load.
grep -qx "LogRateLimitIntervalSec=0" "$unit" || { echo "FAIL: the unit keeps journald's rate limit"; exit 1; }

# systemd's exposure estimate, 0 (safe) to 10; the threshold is in tenths.
# The unit scores about 1.2; losing DynamicUser and the system call filter
# brings it to about 3; above 2.0 fails.
if systemd-analyze --help 2>/dev/null | grep -q -- --offline; then
  status=0
  report=$(systemd-analyze security --offline=yes --threshold=20 "$work/dhgreetd.service" 2>&1) || status=$?
  grep "Overall exposure" <<<"$report" || true
  if [ "$status" -ne 0 ]; then
    echo "$report"
    echo "FAIL: exposure above 2.0"
    exit 1
  fi
else
  echo "systemd-analyze security --offline unavailable: exposure not checked"
fi
echo "unit OK"
