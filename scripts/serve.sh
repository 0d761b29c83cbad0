#!/usr/bin/env bash
# Installs what is missing, builds, and runs dhgreetd on :8081 in the
# foreground. Arguments go to dhgreetd (e.g. -verbose).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target dhgreetd dhgreet
exec ./build/dhgreetd -addr :8081 "$@"
