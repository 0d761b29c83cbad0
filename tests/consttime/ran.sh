#!/usr/bin/env bash
# Fails when a constant-time check that this machine can run did not pass
# in a build tree's last ctest run: skipped (it skips itself, or this build
# could not have it and left a test of its name that says so), failed, not
# run, or not defined at all. Locally a skip is only listed by ctest; CI
# runs this after the test command (.ci/checks/12-consttime-ran.sh), so
# that a check it expects cannot vanish while the run stays green.
#
#   ran.sh BUILD                 every consttime test of BUILD, and the
#                                checks below, against BUILD's last run
#   ran.sh LOG CPUINFO NAME...   the NAMEs against a ctest log, on a
#                                processor described as /proc/cpuinfo does
#                                (the control's form)
#
# What a machine may lack, read from its processor, not from the checks'
# own decision to skip: without AES-NI, libcrypto decrypts with tables, and
# the decryption and client checks skip themselves; without AVX-512 IFMA
# (F, VL and IFMA) the MemorySanitizer check of the real instructions
# skips itself. Everything else runs on any x86-64 with the packages of
# scripts/deps.sh.
set -uo pipefail
# The checks that a plain GCC Release build on Linux x86-64 defines (with
# liburing: the io_uring twins); those of the build tree are added to them.
required=(consttime consttime_emulated consttime_portable consttime_catches_mpz_powm consttime_catches_borrow_branch
  consttime_catches_copy_index consttime_keys consttime_keys_emulated consttime_keys_without_aesni
  consttime_keys_portable consttime_keys_io_uring consttime_keys_emulated_io_uring
  consttime_keys_without_aesni_io_uring consttime_open consttime_client consttime_client_emulated
  consttime_catches_leaky_kdf consttime_no_division consttime_no_division_io_uring consttime_no_division_coroutines
  consttime_no_division_coroutines_io_uring consttime_no_division_portable consttime_no_division_catches_control consttime_barriers
  consttime_barriers_catch_control consttime_shipped_branches consttime_shipped_branches_io_uring
  consttime_shipped_branches_portable consttime_census_catches_control consttime_msan)
scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT
if [ $# -eq 1 ]; then
  build=$1
  # Read first: ctest -N writes a LastTest.log of its own.
  cp "$build/Testing/Temporary/LastTest.log" "$scratch" 2>/dev/null || { echo "consttime checks: no ctest log in $build"; exit 1; }
  log=$scratch
  cpuinfo=/proc/cpuinfo
  mapfile -t defined < <(ctest --test-dir "$build" -N -L consttime | sed -n 's/^ *Test *#[0-9]*: //p')
  names=($(printf '%s\n' "${required[@]}" "${defined[@]}" | awk '!seen[$0]++'))
else
  log=$1
  cpuinfo=$2
  shift 2
  names=("$@")
fi
[ -r "$log" ] || { echo "consttime checks: no ctest log at $log"; exit 1; }
flags=" $(grep -m1 '^flags' "$cpuinfo" 2>/dev/null | cut -d: -f2) "
has() { [[ $flags == *" $1 "* ]]; }
aes=false ifma=false
has aes && aes=true
has avx512f && has avx512vl && has avx512ifma && ifma=true

# Each test's outcome in the log: its block runs from "N/M Testing: NAME"
# to its end time.
outcomes=$(awk '
  / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); outcome[name] = "failed"; current = name; next }
  current != "" && /^Skip regular expression found/ { outcome[current] = "skipped" }
  current != "" && (/^Test Passed\./ || /^Required regular expression found/) { if (outcome[current] != "skipped") outcome[current] = "passed" }
  current != "" && /^Test Failed\./ { outcome[current] = "failed" }
  current != "" && index($0, "\"" current "\" end time:") == 1 { current = "" }
  END { for (n in outcome) print n "\t" outcome[n] }' "$log")

bad=0
for name in "${names[@]}"; do
  outcome=$(awk -F'\t' -v n="$name" '$1 == n { print $2 }' <<<"$outcomes")
  excused=""
  case $name in
    consttime_open | consttime_client | consttime_client_emulated) $aes || excused="no AES-NI on this processor" ;;
    consttime_msan) $ifma || excused="no AVX-512 IFMA on this processor" ;;
  esac
  if [ "$outcome" = passed ]; then
    echo "$name: passed"
  elif [ -n "$excused" ] && [ "$outcome" != failed ]; then
    echo "$name: ${outcome:-did not run}, as expected here ($excused)"
  else
    echo "$name: ${outcome:-did not run}: this machine can run it, and CI expects it to pass"
    bad=$((bad + 1))
  fi
done
echo "consttime checks: ${#names[@]} expected, $bad did not pass"
exit $((bad > 0))
