#!/usr/bin/env bash
# Installs the Debian packages that building and testing dhgreet need, when
# any is missing. Extra package names may be given as arguments.
set -euo pipefail
need=(cmake ninja-build g++ pkg-config libgmp-dev libssl-dev libasio-dev libsystemd-dev
      systemd googletest libgtest-dev libbenchmark-dev valgrind dpkg-dev haproxy clang-14 libclang-rt-14-dev "$@")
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
