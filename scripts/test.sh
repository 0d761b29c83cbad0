#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the
# "release" preset of CMakePresets.json, in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
