#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (preset "fuzz", build-fuzz/) and
# runs each for about a minute from its seed corpus in fuzz/corpus/<target>.
# New inputs go to a scratch directory, so the committed corpus is left as
# it is; a crash, a sanitizer report or a failed check stops the run, leaves
# the input in build-fuzz/ and fails this check.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev
start=$SECONDS
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
echo "=== fuzz: built in $((SECONDS - start)) s"
for target in options session; do
  work=$(mktemp -d)
  log=build-fuzz/${target}-fuzz.log
  if ! build-fuzz/fuzz/${target}_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/${target}-" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    rm -rf "$work"
    echo "=== fuzz: $target failed; the input is in build-fuzz/${target}-crash-*" >&2
    exit 1
  fi
  rm -rf "$work"
  grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss_mb|exponentiation path' "$log"
done
echo "=== fuzz: built and run in $((SECONDS - start)) s"
