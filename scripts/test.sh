#!/usr/bin/env bash
# Installs what is missing (the test tools too), builds everything and runs
# every test (the "release" preset of CMakePresets.json, in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# On: a build tree that scripts/serve.sh configured has them off.
cmake --preset release -DDHGREET_TESTS=ON -DDHGREET_BENCH=ON >/dev/null
cmake --build --preset release
ctest --preset release
