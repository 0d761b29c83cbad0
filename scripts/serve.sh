#!/usr/bin/env bash
# Installs what building and running needs (no test tools), builds the
# programs (dhgreetd, the dhgreet client and the dhgreet-bench load
# generator) without the tests and micro-benchmarks, and runs dhgreetd on
# :8081 in the foreground. Arguments go to dhgreetd (e.g. -verbose, or
# -addr=127.0.0.1:8081 to listen on loopback only: the last -addr counts).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build
cmake --preset release -DDHGREET_TESTS=OFF -DDHGREET_BENCH=OFF >/dev/null
cmake --build --preset release --target dhgreetd dhgreet dhgreet-bench
exec ./build/dhgreetd -addr=:8081 "$@"
