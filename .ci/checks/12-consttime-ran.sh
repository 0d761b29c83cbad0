#!/usr/bin/env bash
# The constant-time checks that this machine can run must all have passed
# in the test command's run (build/, scripts/test.sh, which CI runs first):
# a check that skipped itself or that the build could not have fails CI
# here, instead of vanishing from a green run (tests/consttime/ran.sh says
# what a machine may lack: AES-NI, AVX-512 IFMA).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/consttime/ran.sh build
