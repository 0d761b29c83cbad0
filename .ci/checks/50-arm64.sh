#!/usr/bin/env bash
# Linux arm64: cross-builds everything with Debian's aarch64 compiler and
# the arm64 multiarch libraries (build-arm64/), then under qemu-user runs
# the unit tests, and the end-to-end suites of the Linux build against the
# arm64 dhgreetd on loopback; checks the exponentiations for divisions with
# the target's objdump (on both programs' exchange), and builds the arm64
# .deb with dhgreetd and its io_uring sibling. Needs build/ from
# scripts/test.sh (CI runs that first).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
start=$SECONDS
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -qq
fi
bash scripts/deps.sh g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user \
  libgmp-dev:arm64 libssl-dev:arm64 libsystemd-dev:arm64 libgtest-dev:arm64 libbenchmark-dev:arm64 \
  liburing-dev:arm64

out=build-arm64
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" >/dev/null
# What runs here: the programs, the unit tests, the division check's
# inputs and the man pages of the package. The end-to-end suites run from
# the Linux build, against the arm64 dhgreetd.
cmake --build "$out" --target dhgreetd dhgreetd-io_uring dhgreet dhgreet-bench dhgreet_man dhgreet_doc dhgreet_crypto \
  consttime_division_control keys_check keys_check_io_uring flags_test quote_test address_test group_test seal_test power_test port_test \
  random_test load_test drain_plan_test
echo "dhgreetd: $(aarch64-linux-gnu-readelf -h "$out/dhgreetd" | sed -n "s/^ *Machine: *//p")"
echo "=== arm64: built in $((SECONDS - start)) s"

echo "=== arm64: unit tests and the division check"
ctest --test-dir "$out" -L unit -R '.' --output-on-failure </dev/null
# (The coroutines' walk too; not the portable core's, which is x86-64's
# stand-in for this build.)
ctest --test-dir "$out" -R '^consttime_no_division' -E '_portable$' --output-on-failure </dev/null

# The arm64 dhgreetd under qemu, started by the Linux harness. qemu-user
# has no io_uring (io_uring_setup fails with ENOSYS there), so these suites
# see dhgreetd fall back to epoll.
wrapper=$out/run-dhgreetd
# (qemu without -L: see cmake/aarch64-linux-gnu.cmake.)
printf '#!/bin/sh\nexec qemu-aarch64 %q "$@"\n' "$root/$out/dhgreetd" >"$wrapper"
chmod +x "$wrapper"
echo "=== arm64: the end-to-end suites against the arm64 dhgreetd"
DHGREET_TEST_SERVER=$root/$wrapper ctest --test-dir build -R '^(Server|Client|Drain)\.' --output-on-failure \
  </dev/null

(cd "$out" && rm -f dhgreet_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$out"/dhgreet_*_arm64.deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
# dhgreetd's io_uring sibling ships on arm64 too (qemu-user has no io_uring,
# so it is not run here).
# (Read whole first: grep -q stops at the first match, and under pipefail
# dpkg-deb's tar, still writing, would fail the pipe by SIGPIPE.)
contents=$(dpkg-deb -c "$deb")
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE ' \./usr/lib/dhgreet/dhgreetd-io_uring$' <<<"$contents" || { echo "the arm64 .deb lacks dhgreetd-io_uring"; exit 1; }
grep -q liburing <<<"$depends" || { echo "the arm64 .deb does not depend on liburing"; exit 1; }
echo "=== arm64: $deb; passed in $((SECONDS - start)) s"
