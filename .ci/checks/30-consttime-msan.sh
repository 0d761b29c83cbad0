#!/usr/bin/env bash
# Constant time of the AVX-512 IFMA kernels (single and batch), which
# valgrind cannot run: builds tests/consttime/msan_check.cc with clang 14's
# MemorySanitizer and runs it with the exponent poisoned. The controls come first and must
# pass, or the clean run proves nothing: poison must reach the kernels'
# results, and a branch and a table index taken from the exponent must be
# reported. On a processor without IFMA the check says so and passes.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev
out=build-msan
mkdir -p "$out"
start=$SECONDS
clang++-14 -std=c++20 -O1 -g -fsanitize=memory -fsanitize-memory-track-origins -fno-omit-frame-pointer \
  -I. -DDHGREET_HAVE_IFMA tests/consttime/msan_check.cc exchange/power_ifma.cc exchange/power_batch.cc \
  exchange/power.cc exchange/group.cc \
  -lgmp -lcrypto -o "$out/msan_check"
echo "=== consttime-msan: built in $((SECONDS - start)) s"

run() { timeout 300 "$out/msan_check" "$@" >"$out/run.log" 2>&1; }
if run && grep -q "skipped" "$out/run.log"; then
  cat "$out/run.log"
  exit 0
fi

# Control: the poisoned exponent reaches every result.
run propagates || { cat "$out/run.log" >&2; echo "=== consttime-msan: poison does not propagate" >&2; exit 1; }
grep "msan_check propagates" "$out/run.log"
for mode in leaky leaky-index; do
  if run "$mode" || ! grep -q "MemorySanitizer: use-of-uninitialized-value" "$out/run.log"; then
    cat "$out/run.log" >&2
    echo "=== consttime-msan: control '$mode' was not reported" >&2
    exit 1
  fi
  echo "control $mode: reported: $(grep -m1 -A1 'WARNING: MemorySanitizer' "$out/run.log" | tail -1 | sed 's/^ *//')"
done
# The kernels themselves: no report, right results.
if ! run; then
  cat "$out/run.log" >&2
  echo "=== consttime-msan: the IFMA kernels depend on the exponent" >&2
  exit 1
fi
cat "$out/run.log"
echo "=== consttime-msan: passed in $((SECONDS - start)) s"
