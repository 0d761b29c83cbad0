#!/usr/bin/env bash
# Fails when a listed function's machine code holds a division, whose time
# depends on its operands (x86 div, idiv and the floating-point divides;
# udiv and sdiv elsewhere).
#
#   no_division.sh OBJDUMP FILE PATTERN... [-- FILE PATTERN...]...
#
# Each PATTERN is an extended regular expression matched against the
# demangled names of FILE's functions (as objdump -C prints them, clones
# included); every pattern must match at least one function, so a renamed
# or vanished function fails the check instead of passing it unseen.
set -uo pipefail
objdump=$1
shift
status=0
while (($#)); do
  file=$1
  shift
  listing=$(mktemp)
  "$objdump" -d -C --no-show-raw-insn "$file" >"$listing" || { echo "cannot disassemble $file"; exit 2; }
  while (($#)) && [ "$1" != "--" ]; do
    pattern=$1
    shift
    report=$(awk -v pattern="$pattern" '
      /^[0-9a-f]+ <.*>:$/ {
        name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name)
        inside = name ~ pattern
        if (inside) { found++; current = name }
        next
      }
      inside && NF {
        split($0, parts, "\t"); split(parts[2], words, " "); mnemonic = words[1]
        if (mnemonic == "") next
        count++
        if (mnemonic ~ /^(v?div|idiv|f(i)?div|[us]div)/) { printf "division in %s: %s\n", current, $0; bad++ }
      }
      END { printf "%s: %d functions, %d instructions, %d divisions\n", pattern, found, count, bad + 0
            exit found == 0 ? 3 : (bad > 0 ? 1 : 0) }' "$listing")
    rc=$?
    echo "$report"
    if ((rc == 3)); then
      echo "no function in $file matches $pattern"
      status=1
    elif ((rc != 0)); then
      status=1
    fi
  done
  rm -f "$listing"
  [ "${1:-}" = "--" ] && shift
done
exit $status
