#!/usr/bin/env bash
# Installs the Debian packages that dhgreet needs, when any is missing:
#   deps.sh [--build] [package...]
# With --build, only what building and running the programs needs
# (scripts/serve.sh, the package and container builds); without it, also
# what the tests need: GoogleTest, Google Benchmark, valgrind, systemd's
# tools (systemd-analyze), dpkg-dev (dpkg-shlibdeps), lintian (the
# package's check), haproxy, Prometheus
# with promtool and curl (the metrics endpoint's test), strace
# (bench/counts.sh), and the
# interpreters and compilers of the example clients (Python with its
# cryptography package, Node, a JDK, Ruby, PHP with its gmp extension,
# Go, Rust with Debian's crates) and
# clang 14 with its sanitizer runtime (the
# MemorySanitizer constant-time check). On a host
# that runs systemd, Debian starts haproxy as a service when it installs it
# (with its default configuration), and so prometheus; the tests run their
# own. Extra package
# names may follow.
set -euo pipefail
# liburing-dev: dhgreetd's io_uring build (server/backend.h), without which
# it is built on epoll alone.
build=(cmake ninja-build g++ pkg-config libgmp-dev libssl-dev libasio-dev libsystemd-dev prometheus-cpp-dev liburing-dev)
tests=(systemd googletest libgtest-dev libbenchmark-dev valgrind dpkg-dev lintian haproxy prometheus curl strace
       python3 python3-cryptography nodejs openjdk-17-jdk-headless ruby php-cli php-gmp golang-go
       cargo rustc librust-num-bigint-dev librust-sha2-dev librust-aes-dev
       librust-block-modes-dev librust-getrandom-dev
       clang-14 libclang-rt-14-dev)
need=("${build[@]}")
if [ "${1:-}" = --build ]; then
  shift
else
  need+=("${tests[@]}")
fi
need+=("$@")
missing=()
for package in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
