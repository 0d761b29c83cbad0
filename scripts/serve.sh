#!/usr/bin/env bash
# Installs what building and running needs (no test tools), builds the
# programs without the tests and benchmarks, and runs dhgreetd on :8081 in
# the foreground. Arguments go to dhgreetd (e.g. -verbose).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build
cmake --preset release -DDHGREET_TESTS=OFF -DDHGREET_BENCH=OFF >/dev/null
cmake --build --preset release --target dhgreetd dhgreet
exec ./build/dhgreetd -addr :8081 "$@"
