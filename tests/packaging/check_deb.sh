#!/usr/bin/env bash
# Builds the Debian package from this build tree and inspects it: the files
# at their paths under /usr and /etc whatever the build tree's prefix, a
# unit that names the packaged server and environment file, the conffile,
# Depends with the GMP and OpenSSL libraries, man pages that render, and a
# packaged server that runs. Then installs the build tree as
# "cmake --install" does, which keeps the build tree's own prefix, and checks
# that its unit and man page name the paths of that installation.
# Exits 77 (skipped) where the Debian tools are missing.
#
# SIBLING is the io_uring sibling's path under the prefix
# (lib/dhgreet/dhgreetd-io_uring), or empty where the build has none: the
# package and the install must hold it, and their dhgreetd must become it
# on a kernel that allows io_uring.
#
# usage: check_deb.sh CPACK CPACK_CONFIG WORKDIR [SIBLING]
set -euo pipefail
cpack=$1 config=$2 work=$3 sibling=${4:-}

for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: the package was not built (dpkg-shlibdeps is in dpkg-dev)"
    exit 77
  fi
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Whether this kernel lets a process set up io_uring.
io_uring_allowed() { [ "$(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null || echo 0)" = 0 ]; }
# Starts the dhgreetd at $1 on a free loopback port and checks the program
# that serves: the sibling at $2 where io_uring is allowed, else $1 itself;
# then drains it with SIGTERM.
check_serving_program() {
  local server=$1 expected=$1 port pid program=""
  io_uring_allowed && expected=$2
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . || break
  done
  "$server" -addr "127.0.0.1:$port" 2>"$work/serve.log" &
  pid=$!
  for _ in $(seq 100); do
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.05
  done
  program=$(readlink "/proc/$pid/exe" || true)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || fail "$server: status $? after SIGTERM"
  [ "$program" = "$(readlink -f "$expected")" ] || fail "$server is served by ${program:-nothing}, not $expected"
  [ ! -s "$work/serve.log" ] || fail "$server: a start that is not silent: $(cat "$work/serve.log")"
  echo "$server: served by $program"
}

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; exit 1; }
debs=("$work"/dhgreet_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls -l "$work"; fail "expected one dhgreet_*.deb"; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

prefix=/usr

info=$(dpkg-deb -I "$deb")
contents=$(dpkg-deb -c "$deb")
echo "$info"
echo "$contents"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = dhgreet ] || fail "Package is not dhgreet"
depends=$(field Depends)
grep -q "libgmp" <<<"$depends" || fail "Depends lacks libgmp: $depends"
grep -Eq "libssl|libcrypto" <<<"$depends" || fail "Depends lacks libssl/libcrypto: $depends"

# Regular files and their modes, as "mode path".
files=$(awk '$1 ~ /^-/ { print $1, $6 }' <<<"$contents")
expect() {  # expect MODE PATH
  grep -qxF -- "$1 .$2" <<<"$files" || fail "missing $2 (mode $1)"
}
expect -rwxr-xr-x "$prefix/bin/dhgreetd"
expect -rwxr-xr-x "$prefix/bin/dhgreet"
if [ -n "$sibling" ]; then
  expect -rwxr-xr-x "$prefix/$sibling"
  grep -q "liburing" <<<"$depends" || fail "Depends lacks liburing (the io_uring sibling's): $depends"
fi
expect -rw-r--r-- "$prefix/lib/systemd/system/dhgreetd.service"
expect -rw-r--r-- "$prefix/lib/systemd/system/dhgreetd.socket"
expect -rw-r--r-- "$prefix/share/man/man8/dhgreetd.8.gz"
expect -rw-r--r-- "$prefix/share/man/man1/dhgreet.1.gz"

# The one conffile is the service's environment file, where
# docs/operating.md and the man page send the administrator.
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
envfile=$(cat "$work/control/conffiles")
[ "$envfile" = /etc/default/dhgreetd ] || fail "conffiles is not /etc/default/dhgreetd alone: $envfile"
expect -rw-r--r-- "$envfile"
grep -q "/local" <<<"$contents" && fail "the package holds paths under a local prefix"
zcat "$root$prefix/share/man/man8/dhgreetd.8.gz" | grep -qxF ".I $envfile" || fail "dhgreetd(8) does not name $envfile"

# The unit must start the packaged server with the packaged options file.
unit=$root$prefix/lib/systemd/system/dhgreetd.service
if [ -f "$unit" ]; then
  exec_line=$(grep '^ExecStart=' "$unit" || true)
  [ "$exec_line" = "ExecStart=$prefix/bin/dhgreetd \$DHGREETD_OPTS" ] || fail "unexpected $exec_line"
  grep -qxF "EnvironmentFile=-$envfile" "$unit" || fail "the unit does not read $envfile"
fi
grep -qx 'DHGREETD_OPTS=' "$root$envfile" || fail "the environment file does not set DHGREETD_OPTS empty"

# The packaged (stripped) server runs and knows its options.
help=$("$root$prefix/bin/dhgreetd" -h 2>&1) || fail "packaged dhgreetd -h failed"
grep -q -- "-addr address" <<<"$help" || fail "packaged dhgreetd -h: $help"
# and finds its sibling where the package puts it.
[ -z "$sibling" ] || check_serving_program "$root$prefix/bin/dhgreetd" "$root$prefix/$sibling"

# The man pages render without groff warnings.
if command -v man >/dev/null; then
  for page in "$root$prefix"/share/man/man*/*.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
else
  echo "man not found: man pages not rendered"
fi

# A plain install keeps the build tree's prefix (/usr/local by default),
# and what it installs names that prefix.
build=$(dirname "$config")
local_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
local_root=$work/installed
DESTDIR=$local_root cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
local_etc=$local_prefix/etc/default/dhgreetd
[ "$local_prefix" != /usr ] || local_etc=/etc/default/dhgreetd
for file in "$local_prefix/bin/dhgreetd" "$local_prefix/lib/systemd/system/dhgreetd.service" "$local_etc" \
            "$local_prefix/share/man/man8/dhgreetd.8.gz" ${sibling:+"$local_prefix/$sibling"}; do
  [ -f "$local_root$file" ] || fail "cmake --install did not install $file"
done
[ -z "$sibling" ] || check_serving_program "$local_root$local_prefix/bin/dhgreetd" "$local_root$local_prefix/$sibling"
local_unit=$local_root$local_prefix/lib/systemd/system/dhgreetd.service
if [ -f "$local_unit" ]; then
  grep -qxF "ExecStart=$local_prefix/bin/dhgreetd \$DHGREETD_OPTS" "$local_unit" || fail "installed unit: $(grep ^ExecStart "$local_unit")"
  grep -qxF "EnvironmentFile=-$local_etc" "$local_unit" || fail "installed unit does not read $local_etc"
fi
echo "cmake --install: prefix $local_prefix, environment file $local_etc"

[ "$failures" -eq 0 ] || exit 1
echo "package OK"
