#!/usr/bin/env bash
# The statistical timing test (label timing, tests/consttime/timing_check.cc)
# on the release tree that scripts/test.sh built, at 2·10^5 measurements
# per class instead of the 10^6 of `ctest --preset timing`, so that it
# takes a few minutes (docs/security.md, "Constant time: measured"). It
# fails when a target shows a timing difference, when a control is not
# caught, and when a target this machine should run did not run: the
# GMP path's targets and the controls everywhere, the IFMA path's where the
# processor has AVX-512 IFMA.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh
start=$SECONDS
cmake --build --preset release --target timing_check >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
DHGREET_TIMING_MEASUREMENTS=${DHGREET_TIMING_MEASUREMENTS:-200000} \
  ctest --preset timing -j2 --output-on-failure </dev/null | tee "$log" || status=$?
expected=(powerMod_gmp generatorPower_gmp agreeKey_gmp session_gmp deriveKey seal control_zero_digit
          control_table_index)
if grep -qw avx512ifma /proc/cpuinfo && grep -qw avx512vl /proc/cpuinfo; then
  expected+=(powerMod_ifma powerModBatch_ifma generatorPower_ifma generatorPowerBatch_ifma agreeKey_ifma session_ifma)
fi
for target in "${expected[@]}"; do
  if ! grep -Eq "Test +#[0-9]+: timing_$target \.* +Passed" "$log"; then
    echo "=== timing: timing_$target did not run and pass on this machine" >&2
    status=1
  fi
done
echo "=== timing: $((SECONDS - start)) s"
exit "$status"
