#!/usr/bin/env bash
# Builds the Debian package from this build tree and inspects it: the files
# at their paths under the package's prefix, a unit that names the packaged
# server and environment file, the conffile, Depends with the GMP and
# OpenSSL libraries, man pages that render, and a packaged server that runs.
# Exits 77 (skipped) where the Debian tools are missing.
#
# usage: check_deb.sh CPACK CPACK_CONFIG WORKDIR
set -euo pipefail
cpack=$1 config=$2 work=$3

for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: the package was not built (dpkg-shlibdeps is in dpkg-dev)"
    exit 77
  fi
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; exit 1; }
debs=("$work"/dhgreet_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls -l "$work"; fail "expected one dhgreet_*.deb"; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

prefix=$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$config")
[ -n "$prefix" ] || { fail "no CPACK_PACKAGING_INSTALL_PREFIX in $config"; exit 1; }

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
expect -rw-r--r-- "$prefix/lib/systemd/system/dhgreetd.service"
expect -rw-r--r-- "$prefix/lib/systemd/system/dhgreetd.socket"
expect -rw-r--r-- "$prefix/share/man/man8/dhgreetd.8.gz"
expect -rw-r--r-- "$prefix/share/man/man1/dhgreet.1.gz"

# The one conffile is the service's environment file: /etc/default/dhgreetd
# for the prefix /usr.
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
envfile=$(cat "$work/control/conffiles")
case $envfile in
  */default/dhgreetd) ;;
  *) fail "conffiles is not the environment file alone: $envfile" ;;
esac
[ "$prefix" != /usr ] || [ "$envfile" = /etc/default/dhgreetd ] || fail "environment file at $envfile"
expect -rw-r--r-- "$envfile"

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

# The man pages render without groff warnings.
if command -v man >/dev/null; then
  for page in "$root$prefix"/share/man/man*/*.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
else
  echo "man not found: man pages not rendered"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package OK"
