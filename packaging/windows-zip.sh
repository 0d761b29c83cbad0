#!/usr/bin/env bash
# Packs dhgreet-<version>-windows-x64.zip from a Windows build: the three
# programs and dhgreetd-drain.exe (tests/drain_request.exe, which asks the
# dhgreetd.exe on a port to drain; built with the tests, the default), all
# stripped; the Windows README (packaging/windows-README.md, with the
# version and the libraries' versions filled in), the pages of docs/, and
# the licence notes of what they contain (statically linked: GMP, OpenSSL's
# libcrypto, Asio, and the mingw-w64 and GCC runtimes), taken from the
# Debian packages' copyright files. The libraries' versions are those of
# the source packages scripts/windows-deps.sh built them from (its
# prefix's stamp, named by the build's DHGREET_WINDOWS_PREFIX). The text
# files get Windows' CR LF line ends.
#
#   windows-zip.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
mkdir -p "$2"
out=$(cd "$2" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=dhgreet-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/licences"
for program in dhgreetd.exe dhgreet.exe bench/dhgreet-bench.exe tests/drain_request.exe; do
  [ -f "$build/$program" ] || { echo "windows-zip: $build/$program missing" >&2; exit 1; }
done
strip=x86_64-w64-mingw32-strip
$strip -o "$stage/$name/dhgreetd.exe" "$build/dhgreetd.exe"
$strip -o "$stage/$name/dhgreet.exe" "$build/dhgreet.exe"
$strip -o "$stage/$name/dhgreet-bench.exe" "$build/bench/dhgreet-bench.exe"
$strip -o "$stage/$name/dhgreetd-drain.exe" "$build/tests/drain_request.exe"
# The libraries' versions: "gmp=2:6.2.1+dfsg1-1.1" in the stamp gives
# GMP 6.2.1 (no epoch, no Debian revision or repack suffix).
prefix=$(sed -n 's/^DHGREET_WINDOWS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -f "$prefix/.complete" ] || { echo "windows-zip: no library stamp $prefix/.complete" >&2; exit 1; }
upstream() {  # $1: source package
  local v
  v=$(sed -n "s/^$1=//p" "$prefix/.complete")
  [ -n "$v" ] || { echo "windows-zip: $1 missing from $prefix/.complete" >&2; exit 1; }
  v=${v#*:}
  v=${v%-*}
  echo "${v%%+*}"
}
gmp=$(upstream gmp)
openssl=$(upstream openssl)
asio=$(dpkg-query -W -f='${Version}' libasio-dev)
asio=${asio#*:}
asio=${asio%-*}
asio=${asio%%+*}
sed -e "s/@VERSION@/$version/" \
    -e "s/@LIBRARIES@/GMP $gmp, OpenSSL $openssl (libcrypto) and Asio $asio/" \
    "$source/packaging/windows-README.md" >"$stage/$name/README.md"
cp -r "$source/docs" "$stage/$name/"
notes=$stage/$name/licences/NOTES.txt
{
  echo "dhgreetd.exe, dhgreet.exe, dhgreet-bench.exe and dhgreetd-drain.exe are"
  echo "linked statically with GMP $gmp, OpenSSL $openssl (libcrypto) and Asio $asio,"
  echo "built from these Debian 12 source packages:"
  echo
  sed -n 's/^\(gmp\|openssl\)=/  \1 /p' "$prefix/.complete"
  echo "  asio $(dpkg-query -W -f='${Version}' libasio-dev) (headers only)"
  echo
} >"$notes"
cat >>"$notes" <<'NOTES'
Their licences:

- GMP (GNU LGPL v3 or GNU GPL v2): gmp.txt. The programs can be relinked
  with another GMP: build them from the dhgreet sources with
  scripts/windows.sh (scripts/windows-deps.sh builds the libraries).
- OpenSSL's libcrypto (Apache License 2.0): openssl.txt.
- Asio (Boost Software License 1.0): asio.txt.
- The mingw-w64 runtime and winpthreads (ZPL 2.1, MIT and others):
  mingw-w64.txt.
- GCC's libstdc++ and libgcc (GNU GPL v3 with the GCC Runtime Library
  Exception): gcc.txt.

The texts are the copyright files of the Debian packages the libraries were
built from.
NOTES
copy() {  # $1: Debian package, $2: file name
  if [ -f "/usr/share/doc/$1/copyright" ]; then
    cp "/usr/share/doc/$1/copyright" "$stage/$name/licences/$2"
  else
    echo "windows-zip: /usr/share/doc/$1/copyright missing" >&2
    exit 1
  fi
}
copy libgmp10 gmp.txt
copy libssl3 openssl.txt
copy libasio-dev asio.txt
copy mingw-w64-common mingw-w64.txt
copy gcc-mingw-w64-base gcc.txt
# Windows readers expect CR LF (the sources have LF).
find "$stage/$name" -type f \( -name '*.md' -o -name '*.txt' \) -exec sed -i 's/\r*$/\r/' {} +
rm -f "$out/$name.zip"
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
echo "$out/$name.zip:"; zip -sf "$out/$name.zip" | sed -n "s/^  */  /p"
