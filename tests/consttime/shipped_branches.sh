#!/usr/bin/env bash
# The conditional jumps of the shipped exponentiation code, function by
# function, against the census in shipped_branches.txt.
#
#   shipped_branches.sh OBJDUMP CENSUS ARCHIVE MEMBER...
#   shipped_branches.sh OBJDUMP --print ARCHIVE MEMBER...   (a new census)
#
# memcheck runs the kernels built on emulated intrinsics; the objects that
# ship are built on the real ones, and the compiler may branch where the
# emulated build does not. So every function of the shipped members
# (power.cc.o and the IFMA kernel files) must be in the census with exactly
# the number of conditional jumps it lists: the loops over digit positions,
# table entries and exponent digits, and the guards of the start-up
# tables, each counted and explained there. A new jump, a vanished one or
# a new function fails until someone reads the disassembly and updates the
# census. Independently of the census, no jump may test a flag set from
# vector or mask registers (kortest, ktest, ptest, vptest) or from a bit
# test (bt), which is how a branch on a lane or a compare result looks.
set -uo pipefail
objdump=$1
census=$2
archive=$3
shift 3
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
"$objdump" -d -C --no-show-raw-insn "$archive" >"$listing" || { echo "cannot disassemble $archive"; exit 2; }

MEMBERS=$(printf '%s\n' "$@") awk -v census="$census" '
  BEGIN {
    n = split(ENVIRON["MEMBERS"], list, "\n")
    for (i = 1; i <= n; i++) wanted[list[i]] = 1
    if (census != "--print")
      while ((getline line < census) > 0) {
        if (line ~ /^#/ || line !~ /\t/) continue
        split(line, parts, "\t"); expected[parts[2]] = parts[1] + 0
      }
  }
  /^In archive/ { next }
  /file format/ { member = $1; sub(/:$/, "", member); inside = member in wanted; next }
  !inside { next }
  /^[0-9a-f]+ <.*>:$/ {
    name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name)
    jumps[name] += 0; order[++count] = name; where[name] = member
    next
  }
  NF && name != "" {
    split($0, parts, "\t"); split(parts[2], words, " "); mnemonic = words[1]
    if (mnemonic ~ /^j/ && mnemonic != "jmp") {
      jumps[name]++
      if (setter ~ /^(kortest|ktest|v?ptest|bt)/) { printf "%s: jump on %s: %s\n", name, setter, $0; bad++ }
    } else if (mnemonic ~ /^(cmp|test|sub|add|sbb|adc|and|or|xor|dec|inc|neg|kortest|ktest|ptest|vptest|bt)/) {
      setter = mnemonic
    }
  }
  END {
    if (census == "--print") {
      for (i = 1; i <= count; i++) printf "%d\t%s\n", jumps[order[i]], order[i]
      exit 0
    }
    for (i = 1; i <= count; i++) {
      f = order[i]
      if (!(f in expected)) { printf "not in the census: %s (%d conditional jumps, in %s)\n", f, jumps[f], where[f]; bad++; continue }
      if (jumps[f] != expected[f]) { printf "%s: %d conditional jumps, the census says %d\n", f, jumps[f], expected[f]; bad++ }
      seen[f] = 1; total += jumps[f]
    }
    for (f in expected) if (!(f in seen)) { printf "in the census but not shipped: %s\n", f; bad++ }
    printf "%d functions, %d conditional jumps, %d differences from the census\n", count, total, bad + 0
    exit bad > 0 ? 1 : 0
  }' "$listing"
