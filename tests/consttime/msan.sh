#!/usr/bin/env bash
# The IFMA kernels on the real instructions, under clang 14's
# MemorySanitizer: builds msan_check.cc with the kernel files, power.cc and
# group.cc (the whole call tree of powerMod and generatorPower) and runs it
# with the exponent poisoned. The controls must pass, or the
# clean run proves nothing: poison must reach every result, and a branch
# and a table index taken from the exponent must be reported.
#
#   msan.sh SOURCE_DIR BUILD_DIR KERNEL...
#
# Skips (and says so) without clang 14's MemorySanitizer runtime, and on a
# processor without AVX-512 IFMA.
set -euo pipefail
source_dir=$1
out=$2
shift 2
if ! command -v clang++-14 >/dev/null; then
  echo "consttime-msan: skipped: clang++-14 not found (install clang-14 and libclang-rt-14-dev)"
  exit 0
fi
mkdir -p "$out"
cd "$source_dir"
start=$SECONDS
kernels=()
for kernel in "$@"; do kernels+=("$source_dir/$kernel"); done
clang++-14 -std=c++20 -O1 -g -fsanitize=memory -fsanitize-memory-track-origins -fno-omit-frame-pointer \
  -I"$source_dir" -DDHGREET_HAVE_IFMA tests/consttime/msan_check.cc "${kernels[@]}" crypto/power.cc \
  crypto/group.cc -lgmp -lcrypto -o "$out/msan_check"
echo "consttime-msan: built in $((SECONDS - start)) s"

run() { timeout 300 "$out/msan_check" "$@" >"$out/run.log" 2>&1; }
if run && grep -q "skipped" "$out/run.log"; then
  sed 's/^msan_check:/consttime-msan:/' "$out/run.log"
  exit 0
fi

# The controls that run no code under test come first: a branch and a
# table index taken from the exponent must be reported.
for mode in leaky leaky-index; do
  if run "$mode" || ! grep -q "MemorySanitizer: use-of-uninitialized-value" "$out/run.log"; then
    cat "$out/run.log" >&2
    echo "consttime-msan: control '$mode' was not reported" >&2
    exit 1
  fi
  echo "control $mode: reported: $(grep -m1 -A1 'WARNING: MemorySanitizer' "$out/run.log" | tail -1 | sed 's/^ *//')"
done
# Then the kernels and the call tree around them: no report, right
# results. A report here is the code under test's, and is named so.
if ! run; then
  cat "$out/run.log" >&2
  if grep -q "MemorySanitizer: use-of-uninitialized-value" "$out/run.log"; then
    echo "consttime-msan: the IFMA path depends on the exponent" >&2
  else
    echo "consttime-msan: the IFMA path gives wrong results" >&2
  fi
  exit 1
fi
clean=$(cat "$out/run.log")
# Last, the control on the same calls: poison must reach every result, or
# the clean run above proved nothing. It runs after the clean run, so that
# a real report cannot be taken for a failure of this control.
run propagates || { cat "$out/run.log" >&2; echo "consttime-msan: poison does not propagate" >&2; exit 1; }
grep "msan_check propagates" "$out/run.log"
echo "$clean"
echo "consttime-msan: passed in $((SECONDS - start)) s"
