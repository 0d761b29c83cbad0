#!/usr/bin/env bash
# Builds the Debian package dhgreet_<version>_<arch>.deb in build-deb/, for
# "apt-get install ./build-deb/dhgreet_*.deb". Installs the build tools
# first when any is missing, dpkg-dev included (dpkg-shlibdeps computes the
# package's dependencies). Arguments go to CMake's configure step, e.g.
#   build-deb.sh -DDHGREET_PACKAGE_CONTACT="Name <address>"
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build dpkg-dev
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DDHGREET_TESTS=OFF -DDHGREET_BENCH=OFF "$@" >/dev/null
cmake --build build-deb
cd build-deb
rm -f dhgreet_*.deb
cpack -G DEB
ls "$PWD"/dhgreet_*.deb
