#!/usr/bin/env bash
# Builds the Debian package from this build tree and inspects it: the files
# at their paths under /usr and /etc whatever the build tree's prefix, a
# unit that names the packaged server and environment file, the conffile,
# Depends with the GMP and OpenSSL libraries and as docs/operating.md lists
# it, the build's version in the package, its changelog and man pages, the
# copyright file and the changelogs, maintainer scripts that enable nothing
# and disable on removal, lintian without errors or warnings (where lintian
# is installed), man pages that render, and a packaged server that runs.
# Then installs the build tree as "cmake --install" does, which keeps the
# build tree's own prefix, and checks that its unit and man page name the
# paths of that installation.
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

expect -rw-r--r-- "$prefix/share/doc/dhgreet/copyright"
expect -rw-r--r-- "$prefix/share/doc/dhgreet/changelog.Debian.gz"
expect -rw-r--r-- "$prefix/share/doc/dhgreet/changelog.gz"

build=$(dirname "$config")
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source=$(cached dhgreet_SOURCE_DIR)

# Depends holds what docs/operating.md tells the administrator apt pulls in,
# and no more where the build has every part (metrics and io_uring). Not in
# a sanitized build, which depends on its sanitizers' runtimes and on
# libraries that a plain build reaches only through others.
if [ -z "$(cached DHGREET_SANITIZE)" ]; then
  names() { grep -oE '[a-z0-9][a-z0-9.+-]+' | grep -vxE '[0-9.]+' | sort -u; }
  packaged=$(sed -E 's/\([^)]*\)//g; s/,/\n/g' <<<"$depends" | names)
  documented=$(sed -n '/^`apt-get install` pulls in/,/^$/p' "$source/docs/operating.md" |
               grep -oE '`[a-z0-9][a-z0-9.+-]*`' | tr -d '`' | sort -u)
  [ -n "$documented" ] || fail "docs/operating.md: no paragraph beginning \`apt-get install\` pulls in"
  undocumented=$(comm -23 <(echo "$packaged") <(echo "$documented"))
  [ -z "$undocumented" ] || fail "Depends names what docs/operating.md does not: $undocumented"
  if [ -n "$sibling" ] && grep -q prometheus <<<"$depends"; then
    extra=$(comm -13 <(echo "$packaged") <(echo "$documented"))
    [ -z "$extra" ] || fail "docs/operating.md names what Depends does not: $extra"
  fi
fi

# The build's version: the package's (Debian revision 1), the top entry of
# its changelog, the man pages'.
version=$(cached DHGREET_BUILD_VERSION)
[ "$(field Version)" = "$version-1" ] || fail "Version $(field Version), not the build's $version-1"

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
zcat "$root$prefix/share/man/man8/dhgreetd.8.gz" | head -1 | grep -qF "\"dhgreet $version\"" ||
  fail "dhgreetd(8) is not of $version: $(zcat "$root$prefix/share/man/man8/dhgreetd.8.gz" | head -1)"
doc=$root$prefix/share/doc/dhgreet
if command -v dpkg-parsechangelog >/dev/null; then
  logged=$(dpkg-parsechangelog -l "$doc/changelog.Debian.gz" -S Version 2>&1) || fail "changelog.Debian.gz: $logged"
  [ "$logged" = "$version-1" ] || fail "changelog.Debian.gz's top entry is $logged, not $version-1"
fi
zcat "$doc/changelog.gz" | cmp -s - "$source/CHANGELOG.md" || fail "changelog.gz is not CHANGELOG.md"
# Debian's machine-readable format, with dhgreet's licence and those of what
# the Windows zip links statically.
head -1 "$doc/copyright" | grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "copyright: not in the machine-readable format"
for licence in "License: Expat" "LGPL-3.0-or-later or GPL-2.0-or-later" "Apache-2.0" "BSL-1.0"; do
  grep -qF "$licence" "$doc/copyright" || fail "copyright does not name $licence"
done

# The maintainer scripts as dpkg runs them, on the extracted tree (DPKG_ROOT,
# where they leave the running system's systemd alone): an installation
# enables nothing, an upgrade keeps what the administrator enabled, a removal
# disables it, a purge drops deb-systemd-helper's record.
if command -v deb-systemd-helper >/dev/null; then
  wants=$root/etc/systemd/system/multi-user.target.wants/dhgreetd.service
  sockets=$root/etc/systemd/system/sockets.target.wants/dhgreetd.socket
  records=$root/var/lib/systemd/deb-systemd-helper-enabled
  script() {  # script NAME ARGUMENTS...
    local name=$1
    shift
    DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=dhgreet DPKG_MAINTSCRIPT_NAME=$name sh "$work/control/$name" "$@" ||
      fail "$name $* exited with status $?"
  }
  script postinst configure ""
  [ ! -e "$wants" ] && [ ! -e "$sockets" ] || fail "postinst enabled the service or its socket"
  [ -f "$records/dhgreetd.service.dsh-also" ] && [ -f "$records/dhgreetd.socket.dsh-also" ] ||
    fail "postinst did not record the units for deb-systemd-helper"
  mkdir -p "$(dirname "$wants")" "$(dirname "$sockets")"   # systemctl enable dhgreetd.service dhgreetd.socket
  ln -s "$prefix/lib/systemd/system/dhgreetd.service" "$wants"
  ln -s "$prefix/lib/systemd/system/dhgreetd.socket" "$sockets"
  script postinst configure 1.0.0-1
  [ -L "$wants" ] && [ -L "$sockets" ] || fail "an upgrade disabled the service or its socket"
  script prerm remove
  [ ! -L "$wants" ] && [ ! -L "$sockets" ] || fail "a removal left the service or its socket enabled"
  script postrm remove
  script postrm purge
  [ -z "$(ls -A "$records" 2>/dev/null)" ] || fail "a purge left deb-systemd-helper's records: $(ls "$records")"
else
  echo "deb-systemd-helper not found (init-system-helpers): maintainer scripts not run"
fi

# lintian, where it is installed: no errors and no warnings; a tag that is
# kept is overridden in packaging/lintian-overrides, with its reason.
if command -v lintian >/dev/null; then
  status=0
  lintian --tag-display-limit 0 --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || status=$?
  tags=$(grep -v 'running with root privileges' "$work/lintian.log" || true)
  [ "$status" -eq 0 ] || fail "lintian (status $status): $tags"
  echo "lintian: ${tags:-no tags}"
else
  echo "lintian not found: the package was not linted"
fi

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
local_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
local_root=$work/installed
DESTDIR=$local_root cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
local_etc=$local_prefix/etc/default/dhgreetd
[ "$local_prefix" != /usr ] || local_etc=/etc/default/dhgreetd
for file in "$local_prefix/bin/dhgreetd" "$local_prefix/lib/systemd/system/dhgreetd.service" "$local_etc" \
            "$local_prefix/share/man/man8/dhgreetd.8.gz" ${sibling:+"$local_prefix/$sibling"} \
            "$local_prefix/share/doc/dhgreet/copyright" "$local_prefix/share/doc/dhgreet/changelog.gz"; do
  [ -f "$local_root$file" ] || fail "cmake --install did not install $file"
done
# The Debian package's own files only under the system's prefix.
if [ "$local_prefix" != /usr ]; then
  for file in share/doc/dhgreet/changelog.Debian.gz share/lintian/overrides/dhgreet; do
    [ ! -e "$local_root$local_prefix/$file" ] || fail "cmake --install under $local_prefix installed $file"
  done
fi
[ -z "$sibling" ] || check_serving_program "$local_root$local_prefix/bin/dhgreetd" "$local_root$local_prefix/$sibling"
local_unit=$local_root$local_prefix/lib/systemd/system/dhgreetd.service
if [ -f "$local_unit" ]; then
  grep -qxF "ExecStart=$local_prefix/bin/dhgreetd \$DHGREETD_OPTS" "$local_unit" || fail "installed unit: $(grep ^ExecStart "$local_unit")"
  grep -qxF "EnvironmentFile=-$local_etc" "$local_unit" || fail "installed unit does not read $local_etc"
fi
echo "cmake --install: prefix $local_prefix, environment file $local_etc"

[ "$failures" -eq 0 ] || exit 1
echo "package OK"
