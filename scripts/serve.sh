#!/usr/bin/env bash
# Installs what is missing, builds, and runs dhgreetd on :8081 in the
# foreground. Arguments go to dhgreetd (e.g. -verbose).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target dhgreetd dhgreet
exec ./build/dhgreetd -addr :8081 "$@"
