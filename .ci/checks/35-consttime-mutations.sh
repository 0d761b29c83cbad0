#!/usr/bin/env bash
# The constant-time checks against the project's own realistic leaks
# (tests/consttime/mutations.sh): each leak is applied alone to a scratch
# copy, only what it touches is rebuilt, and the consttime tests must
# report every one.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh
start=$SECONDS
bash tests/consttime/mutations.sh
echo "=== consttime mutations: $((SECONDS - start)) s"
