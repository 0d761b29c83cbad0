#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (preset "fuzz", build-fuzz/) and
# runs them side by side, each for about a minute from its seed corpus in
# fuzz/corpus/<target>.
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
fuzz() {  # $1: target; its log is build-fuzz/$1-fuzz.log
  local work status=0
  work=$(mktemp -d)
  build-fuzz/fuzz/${1}_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/${1}-" "$work" "fuzz/corpus/$1" >"build-fuzz/${1}-fuzz.log" 2>&1 || status=$?
  rm -rf "$work"
  return "$status"
}
targets=(options session)
pids=()
for target in "${targets[@]}"; do
  fuzz "$target" &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[i]}
  log=build-fuzz/${target}-fuzz.log
  if ! wait "${pids[i]}"; then
    tail -n 60 "$log" >&2
    echo "=== fuzz: $target failed; the input is in build-fuzz/${target}-crash-*" >&2
    failed=1
    continue
  fi
  grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss_mb|exponentiation path' "$log"
done
((failed == 0)) || exit 1
echo "=== fuzz: built and run in $((SECONDS - start)) s"
