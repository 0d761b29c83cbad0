#!/usr/bin/env bash
# Builds the Windows zip on a Debian machine, in one command:
#   bash scripts/windows.sh [cmake option...]
# Installs what is missing (the Linux build tools, the mingw-w64 compilers
# with posix threads, m4, zip, curl, dpkg-dev), builds GMP, libcrypto,
# GoogleTest and Google Benchmark for Windows from Debian's source packages
# (scripts/windows-deps.sh, cached in /var/cache/dhgreet), cross-builds the
# programs in build-windows/ and packs
# build-windows/dhgreet-<version>-windows-x64.zip. Every step runs
# $CMAKE_BUILD_PARALLEL_LEVEL jobs, by default one per core. Options go to
# CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build g++-mingw-w64-x86-64-posix m4 make zip curl dpkg-dev
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
prefix=$(bash scripts/windows-deps.sh)
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDHGREET_WINDOWS_PREFIX="$prefix" "$@" >/dev/null
cmake --build build-windows --parallel "$CMAKE_BUILD_PARALLEL_LEVEL"
bash packaging/windows-zip.sh build-windows build-windows
