#!/usr/bin/env bash
# Builds the libraries that Debian does not ship for Windows (GMP, OpenSSL's
# libcrypto, GoogleTest, Google Benchmark) with mingw-w64 from Debian's
# source packages, into a prefix that cmake/mingw-w64-x86_64.cmake reads.
# Prints the prefix on standard output.
#
# The prefix is kept under /var/cache/dhgreet/windows-x64/<key>, where the
# key hashes the source package versions, the compiler's version and this
# script, so any change builds afresh. A prefix counts only once its stamp
# is written; anything else in the cache is rebuilt, and when the cache
# cannot be written the libraries are built in a scratch prefix instead.
#
# Needs the mingw-w64 compilers (posix threads), m4, make, CMake, Ninja,
# curl and dpkg-source (scripts/windows.sh installs them all) and a deb-src
# line for Debian's archive: when there is none, this script adds
# /etc/apt/sources.list.d/dhgreet-src.sources (deb.debian.org's bookworm,
# bookworm-updates and bookworm-security, main) and runs apt-get update. It
# checks its tools before it touches anything. The builds run
# $CMAKE_BUILD_PARALLEL_LEVEL jobs, by default one per core.
set -euo pipefail
target=x86_64-w64-mingw32
cc=$target-gcc-posix
cxx=$target-g++-posix

log() { echo "windows-deps: $*" >&2; }

missing=()
for tool in "$cc" "$cxx" "$target-ar" m4 make cmake ninja curl dpkg-source apt-get; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  log "missing: ${missing[*]} (bash scripts/windows.sh installs what it needs:" \
      "g++-mingw-w64-x86-64-posix, m4, make, cmake, ninja-build, curl, dpkg-dev)"
  exit 1
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

sources_file=/etc/apt/sources.list.d/dhgreet-src.sources
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding Debian's source archive ($sources_file)"
  cat >"$sources_file" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq >&2
fi

# The newest version of source package $1 whose files the mirror serves
# (a mirror may list a security update whose sources it does not hold),
# as "name=version".
resolve() {
  local candidate uris uri ok
  for candidate in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' |
                     sort -u | sort -r -V); do
    uris=$(apt-get source --print-uris "$1=$candidate" 2>/dev/null | sed -n "s/^'\([^']*\)'.*/\1/p")
    [ -n "$uris" ] || continue
    ok=1
    for uri in $uris; do curl -sfIL -o /dev/null "$uri" || { ok=0; break; }; done
    if [ "$ok" = 1 ]; then
      echo "$1=$candidate"
      return 0
    fi
    log "$1 $candidate: not on the mirror, trying an older version"
  done
  return 1
}
apt-cache showsrc --only-source gmp 2>/dev/null | grep -q '^Version:' || apt-get update -qq >&2
declare -A version
for package in gmp openssl googletest benchmark; do
  version[$package]=$(resolve "$package") || { log "no source package $package on the mirror"; exit 1; }
done
# libcrypto is built without the algorithms and services nothing here calls
# (dhgreet uses SHA-256, AES-CBC and the DRBG behind RAND_bytes), which
# saves about a third of its build.
openssl_unused="no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-cms no-comp no-ct no-des
  no-dh no-dsa no-ec no-engine no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-poly1305 no-rc2 no-rc4
  no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool
  no-deprecated no-legacy no-module no-dso no-ui-console"
flags="gmp:--enable-static --disable-shared --enable-cxx;openssl:mingw64 no-shared no-tests $openssl_unused;cmake:Release static"
# The key covers what the libraries are built from and how: the versions,
# the flags, the compiler and the build steps of this script (below the
# "Build steps" line), not its checks and messages above.
key=$( { printf '%s\n' "${version[@]}" | sort; echo "$flags"; $cxx --version | head -1
         sed -n '/^# ---- Build steps/,$p' "$0"; } | sha256sum | cut -c1-16)
cache=/var/cache/dhgreet/windows-x64
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  prefix=$(mktemp -d /tmp/dhgreet-windows-deps.XXXXXX)
  log "cache not writable: building in $prefix"
fi
log "building ${version[*]} into $prefix"
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
work=$(mktemp -d /tmp/dhgreet-windows-src.XXXXXX)
# On any failure the prefix goes, and the cache folders if that left them
# empty: only complete prefixes stay.
finish() {
  rm -rf "$work"
  if [ ! -f "$prefix/.complete" ]; then
    rm -rf "$prefix"
    rmdir "$cache" "$(dirname "$cache")" 2>/dev/null || true
  fi
}
trap finish EXIT
start=$SECONDS

# ---- Build steps

fetch() {  # unpacks source package $1 (at the version resolved above) into $work/$1
  (cd "$work" && apt-get source -qq --download-only "${version[$1]}" >/dev/null 2>&1 &&
     dpkg-source --no-check -x "$(ls "$1"_*.dsc | head -1)" "$1" >/dev/null) ||
    { log "cannot fetch the source package ${version[$1]}"; exit 1; }
}

# Each library builds in a subshell that stops at the first failing command
# and then shows the end of its log.
failed() { tail -40 "$1" >&2; log "failed: see above ($1)"; }

# GMP: Debian's tarball has no doc/, which configure and the top Makefile
# still list.
fetch gmp
(
  trap 'failed "$work/gmp.log"' ERR
  cd "$work/gmp"
  sed -i 's| doc/Makefile||' configure
  sed -i 's/^\(SUBDIRS = .*\) doc\b/\1/' Makefile.in
  ./configure --host=$target --prefix="$prefix" --enable-static --disable-shared --enable-cxx \
    CC=$cc CXX=$cxx >"$work/gmp.log" 2>&1
  make -j"$jobs" >>"$work/gmp.log" 2>&1
  make install >>"$work/gmp.log" 2>&1
)
log "GMP built ($((SECONDS - start)) s)"

# libcrypto only: the library and its headers, no apps, tests or manuals.
fetch openssl
(
  trap 'failed "$work/openssl.log"' ERR
  cd "$work/openssl"
  # shellcheck disable=SC2086
  ./Configure mingw64 no-shared no-tests $openssl_unused --cross-compile-prefix=$target- --prefix="$prefix" \
    CC=gcc-posix CXX=g++-posix >"$work/openssl.log" 2>&1
  make -j"$jobs" build_generated >>"$work/openssl.log" 2>&1
  make -j"$jobs" libcrypto.a >>"$work/openssl.log" 2>&1
  cp libcrypto.a "$prefix/lib/"
  cp -r include/openssl "$prefix/include/"
  openssl_version=${version[openssl]#openssl=}
  openssl_version=${openssl_version%%-*}
  cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library
Version: $openssl_version
Libs: -L\${libdir} -lcrypto
Libs.private: -lws2_32 -lgdi32 -lcrypt32
Cflags: -I\${includedir}
EOF
)
log "libcrypto built ($((SECONDS - start)) s)"

cmake_build() {  # $1: source directory; the rest: options
  local source=$1
  shift
  (
    trap 'failed "$source.log"' ERR
    cmake -S "$source" -B "$source/build-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$source.log" 2>&1
    cmake --build "$source/build-windows" --parallel "$jobs" >>"$source.log" 2>&1
    cmake --install "$source/build-windows" >>"$source.log" 2>&1
  )
}

fetch googletest
cmake_build "$work/googletest" -DBUILD_GMOCK=OFF
log "GoogleTest built ($((SECONDS - start)) s)"

fetch benchmark
cmake_build "$work/benchmark" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
  -DBENCHMARK_ENABLE_WERROR=OFF -DGIT_VERSION=0.0.0
log "Google Benchmark built ($((SECONDS - start)) s)"

# Asio is headers only and the same on every target.
ln -sfn /usr/include/asio "$prefix/include/asio"
ln -sfn /usr/include/asio.hpp "$prefix/include/asio.hpp"

printf '%s\n' "${version[@]}" >"$prefix/.complete"
log "done in $((SECONDS - start)) s: $prefix"
echo "$prefix"
