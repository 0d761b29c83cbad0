#!/usr/bin/env bash
# Runs last in CI, so that its CTest summary ends the output.
# The whole test suite, stress label included, under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer. The presets are in
# CMakePresets.json; each has its own build directory (build-asan,
# build-tsan), and each stops at the first report, in the tests and in the
# dhgreetd they start.
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in asan tsan; do
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: built in $((SECONDS - start)) s"
  # Nothing may follow the last ctest: its summary ends CI's output.
  ctest --preset "$preset"
done
