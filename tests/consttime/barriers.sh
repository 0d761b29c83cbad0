#!/usr/bin/env bash
# Fails when a value barrier of crypto/consttime.h (in isZero, maskOf,
# select, or barrier() itself) has gone: the probes of barrier_probe.cc,
# each a helper on a constant, must still compute. A probe that compiles to
# a constant or to a copy of its argument (one instruction before its ret)
# means the optimiser saw through the helper, and so could turn a secret's
# mask back into a branch in the code that ships.
#
#   barriers.sh OBJDUMP ARCHIVE
set -uo pipefail
objdump=$1
archive=$2
"$objdump" -d --no-show-raw-insn "$archive" | awk '
  /^[0-9a-f]+ <consttimeProbe[A-Za-z]*>:$/ { name = $2; gsub(/[<>:]/, "", name); order[++count] = name; body[name] = 0; next }
  /^[0-9a-f]+ <.*>:$/ { name = ""; next }
  name != "" && /^ *[0-9a-f]+:\t/ {
    split($0, parts, "\t"); split(parts[2], words, " "); m = words[1]
    if (m !~ /^(ret|endbr64|nop|xchg|data16|cs)/) body[name]++
    text[name] = text[name] "\n    " parts[2]
  }
  END {
    bad = 0
    for (i = 1; i <= count; i++) {
      f = order[i]
      if (body[f] < 2) { printf "%s: the barrier is gone (folded to:%s)\n", f, text[f]; bad++ }
      else printf "%s: %d instructions, barrier in place\n", f, body[f]
    }
    if (count != 4) { printf "expected 4 probes, found %d\n", count; bad++ }
    exit bad > 0 ? 1 : 0
  }'
