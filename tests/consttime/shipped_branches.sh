#!/usr/bin/env bash
# The census of the shipped code on a secret's path: for every function of
# the given objects, its conditional jumps and its memory operands indexed
# by a register, against shipped_branches.txt.
#
#   shipped_branches.sh OBJDUMP CENSUS [--section NAME] ARCHIVE... -- MEMBER... [--emulated ARCHIVE MEMBER...]
#   shipped_branches.sh OBJDUMP --print ARCHIVE... -- MEMBER...   (a new census)
#   shipped_branches.sh OBJDUMP --rules ARCHIVE... -- MEMBER...   (the rules only)
#
# The census has sections: the lines before the first line "[NAME]" are
# the default one, and each "[NAME]" starts the section NAME, which
# --section picks (the same functions, compiled for another program: the
# exchange of dhgreetd's io_uring sibling, say, has a section of its own).
#
# memcheck runs the kernels built on emulated intrinsics, and valgrind
# cannot run the real ones; the objects that ship are built on the real
# ones, and the compiler may branch or index where the emulated build does
# not. So every function of the shipped members must be in the census with
# exactly the counts it lists: the loops over digit positions, table
# entries and exponent digits, the guards of the start-up tables, and
# every address computed with an index register (table scans at public
# positions, the digits' words), each read and explained there. A new jump
# or indexed access (a load at a secret index adds one), a vanished one or
# a new function fails until someone reads the disassembly and updates the
# census. The objects of the crypto core are counted whole; in the
# transport's and the client's objects (Asio's templates are instantiated
# there) only the project's own functions.
#
# Apart from the counts, and whatever the census says:
# - no prefetch instruction at all: memcheck does not check a prefetch's
#   address, so a prefetch at a secret index would pass every dynamic check;
# - no jump on a flag set from vector or mask registers (kortest, ktest,
#   ptest, vptest), from a bit test (bt), or from a general register that
#   holds a mask or lane (kmov, vmovq, vpextrq, vmovmskp, pmovmskb) or a
#   value computed from one (kmov %k1,%eax; test %eax,%eax; je).
#
# The census file is pinned by its SHA-256 below: a census regenerated with
# --print fails this test until the hash here is changed too, in the same
# commit, where a reviewer sees both.
census_sha256=41276ef41e75d454a72cd047f743abae3477888a36272de9789f914e457414b5
set -uo pipefail
objdump=$1
census=$2
shift 2
section=""
if [ "${1:-}" = "--section" ]; then section=$2; shift 2; fi
archives=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do archives+=("$1"); shift; done
shift
members=()
while [ $# -gt 0 ] && [ "$1" != "--emulated" ]; do members+=("$1"); shift; done
emulated=()
[ "${1:-}" = "--emulated" ] && { shift; emulated=("$@"); }

status=0
# --rules: the rules below only, without a census (the positive control).
if [ "$census" != "--print" ] && [ "$census" != "--rules" ]; then
  actual=$(sha256sum "$census" | cut -d' ' -f1)
  if [ "$actual" != "$census_sha256" ]; then
    echo "the census changed: $census has SHA-256 $actual, shipped_branches.sh pins $census_sha256;"
    echo "read the disassembly of what changed, then set census_sha256 in the same commit"
    status=1
  fi
fi

listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
for archive in "${archives[@]}"; do
  "$objdump" -d -C --no-show-raw-insn "$archive" || { echo "cannot disassemble $archive"; exit 2; }
done >"$listing"

# count.awk: per function of the wanted members, "jumps<TAB>indexed<TAB>name",
# and the rule breaks on stderr-like lines starting with "!".
count() {
  MEMBERS=$(printf '%s\n' "$@") awk '
  function norm(r) {
    sub(/^%/, "", r)
    if (r ~ /^(r|e)?(ax|bx|cx|dx)$/) return substr(r, length(r) - 1, 1)
    if (r ~ /^[abcd]l$/) return substr(r, 1, 1)
    if (r ~ /^(r|e)?(si|di|bp|sp)l?$/) { sub(/^[re]/, "", r); sub(/l$/, "", r); return r }
    if (r ~ /^r[0-9]+[dwb]?$/) { sub(/[dwb]$/, "", r); return r }
    return r
  }
  # Operands split at the commas outside parentheses.
  function operands(text, out,    n, depth, i, c, cur) {
    n = 0; depth = 0; cur = ""
    for (i = 1; i <= length(text); i++) {
      c = substr(text, i, 1)
      if (c == "(") depth++
      if (c == ")") depth--
      if (c == "," && depth == 0) { out[++n] = cur; cur = ""; continue }
      cur = cur c
    }
    if (cur != "") out[++n] = cur
    return n
  }
  # Whether the function is the project'"'"'s own: "dhgreet::" at template depth 0.
  function ours(name,    depth, i, c) {
    depth = 0
    for (i = 1; i <= length(name); i++) {
      c = substr(name, i, 1)
      if (c == "<" || c == "(") depth++
      else if (c == ">" || c == ")") depth--
      else if (depth == 0 && substr(name, i, 9) == "dhgreet::" && (i == 1 || substr(name, i - 1, 1) == " ")) return 1
    }
    return 0
  }
  BEGIN { n = split(ENVIRON["MEMBERS"], list, "\n"); for (i = 1; i <= n; i++) { split(list[i], p, ":"); wanted[p[1]] = p[2] == "" ? "all" : p[2] } }
  /^In archive/ { next }
  /file format/ { member = $1; sub(/:$/, "", member); inside = member in wanted; name = ""; next }
  !inside { next }
  /^[0-9a-f]+ <.*>:$/ {
    name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name)
    if (wanted[member] == "own" && !ours(name)) { name = ""; next }
    if (!(name in jumps)) { jumps[name] = 0; indexed[name] = 0; order[++count] = name; where[name] = member }
    split("", masked); split("", spill); setter = ""; setterMasked = 0
    next
  }
  name != "" && /^ *[0-9a-f]+:\t/ {
    split($0, parts, "\t"); text = parts[2]
    if (text ~ /(^|[ \t])nop[a-z]*( |$)/) next  # padding
    while (text ~ /^(cs|ds|es|ss|data16|rex[.A-Z]*|notrack|bnd) /) sub(/^[^ ]+ +/, "", text)  # prefixes
    mnemonic = text; sub(/ .*/, "", mnemonic)
    args = text; sub(/^[^ ]+ +/, "", args); if (args == text) args = ""
    sub(/ +#.*$/, "", args); sub(/ +<.*$/, "", args)
    k = operands(args, op)
    if (mnemonic ~ /^prefetch/) printf "!%s: prefetch: %s\n", name, text
    # Memory operands with an index register: (base,index,scale) or (,index,scale).
    for (i = 1; i <= k; i++) if (op[i] ~ /\(%?[a-z0-9]*,%[a-z0-9]+/ && mnemonic !~ /^(lea|nop)/) indexed[name]++
    if (mnemonic ~ /^lea/ && op[1] ~ /\(%?[a-z0-9]*,%[a-z0-9]+/) indexed[name]++
    if (mnemonic ~ /^j/ && mnemonic != "jmp") {
      jumps[name]++
      if (setter ~ /^(kortest|ktest|v?ptest|bt)/ || setterMasked)
        printf "!%s: jump on %s: %s\n", name, setterMasked ? "a mask or lane in a general register (" setter ")" : setter, text
      next
    }
    if (mnemonic ~ /^(cmp|test|sub|add|sbb|adc|and|or|xor|dec|inc|neg|kortest|ktest|ptest|vptest|bt|shr|shl|sar)/) {
      setter = mnemonic; setterMasked = 0
      for (i = 1; i <= k; i++) if (op[i] ~ /^%/ && (norm(op[i]) in masked)) setterMasked = 1
    }
    # General registers that hold a mask or a lane, and what is computed from them.
    if (k == 0) next
    dest = op[k]
    # GCC parks general registers in xmm registers (vmovq %rbx,%xmm14 and
    # back): such an xmm holds the register, not a lane.
    if (dest ~ /^%[xyz]mm/) {
      x = dest; sub(/^%[xyz]/, "", x)
      delete spill[x]
      if (k == 2 && mnemonic ~ /^v?mov[qd]$/ && op[1] ~ /^%/ && op[1] !~ /^%[xyz]mm|^%k/) spill[x] = (norm(op[1]) in masked) ? 2 : 1
      next
    }
    if (dest !~ /^%/ || dest ~ /^%k[0-7]/) next
    d = norm(dest)
    from = 0
    src = op[1]; sub(/^%[xyz]/, "", src)
    if (mnemonic ~ /^v?mov[qd]$/ && op[1] ~ /^%[xyz]mm/ && (src in spill)) from = spill[src] == 2
    else if (mnemonic ~ /^(kmov|vmovq|movq|vpextr|pextr|vmovmskp|movmskp|vpmovmskb|pmovmskb|vmovd|movd)/ && op[1] ~ /^%[xyz]mm|^%k[0-7]/) from = 1
    else for (i = 1; i <= k; i++) if (op[i] ~ /^%/ && op[i] !~ /^%[xyz]mm|^%k/ && (norm(op[i]) in masked) && (i < k || mnemonic !~ /^(mov|lea|xor)/ || (mnemonic ~ /^xor/ && op[1] != op[2]))) from = 1
    if (mnemonic ~ /^xor/ && k == 2 && op[1] == op[2]) from = 0
    if (from) masked[d] = 1; else if (mnemonic !~ /^(cmp|test|push|kortest|ktest|ptest|vptest|bt)/) delete masked[d]
  }
  END { for (i = 1; i <= count; i++) printf "%d\t%d\t%s\n", jumps[order[i]], indexed[order[i]], order[i] }
  ' "$listing"
}

counted=$(count "${members[@]}")
if [ "$census" = "--print" ]; then
  grep -v '^!' <<<"$counted"
  exit 0
fi
grep '^!' <<<"$counted" | sed 's/^!//' && status=1
if [ "$census" = "--rules" ]; then exit $status; fi

CENSUS=$census SECTION=$section awk -F'\t' '
  BEGIN {
    current = ""
    while ((getline line < ENVIRON["CENSUS"]) > 0) {
      if (line ~ /^\[[^]]+\]$/) { current = substr(line, 2, length(line) - 2); continue }
      if (current != ENVIRON["SECTION"] || line ~ /^#/ || line !~ /\t/) continue
      split(line, parts, "\t"); expectedJumps[parts[3]] = parts[1] + 0; expectedIndexed[parts[3]] = parts[2] + 0
    }
  }
  /^!/ { next }
  {
    f = $3; count++; total += $1; totalIndexed += $2
    if (!(f in expectedJumps)) { printf "not in the census: %s (%d conditional jumps, %d indexed operands)\n", f, $1, $2; bad++; next }
    if ($1 != expectedJumps[f]) { printf "%s: %d conditional jumps, the census says %d\n", f, $1, expectedJumps[f]; bad++ }
    if ($2 != expectedIndexed[f]) { printf "%s: %d indexed memory operands, the census says %d\n", f, $2, expectedIndexed[f]; bad++ }
    seen[f] = 1
  }
  END {
    for (f in expectedJumps) if (!(f in seen)) { printf "in the census but not shipped: %s\n", f; bad++ }
    printf "%d functions, %d conditional jumps, %d indexed memory operands, %d differences from the census%s\n", count, total, totalIndexed, bad + 0, ENVIRON["SECTION"] == "" ? "" : " (section " ENVIRON["SECTION"] ")"
    exit bad > 0 ? 1 : 0
  }' <<<"$counted" || status=1

# Where the emulated build (what memcheck runs) and the shipped code differ,
# against the reviewed list: memcheck vouches only for the emulated side.
if [ ${#emulated[@]} -gt 0 ]; then
  emulatedArchive=${emulated[0]}
  "$objdump" -d -C --no-show-raw-insn "$emulatedArchive" >"$listing" || { echo "cannot disassemble $emulatedArchive"; exit 2; }
  emulatedCounts=$(count "${emulated[@]:1}" | grep -v '^!')
  differences=$(SHIPPED=$counted awk -F'\t' '
    BEGIN { n = split(ENVIRON["SHIPPED"], lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], p, "\t"); if (p[3] != "") { sj[p[3]] = p[1]; si[p[3]] = p[2] } } }
    { ej[$3] = $1; ei[$3] = $2 }
    END {
      for (f in ej) if (f in sj && (sj[f] != ej[f] || si[f] != ei[f]))
        printf "shipped and emulated differ: %s: shipped %d jumps, %d indexed; emulated %d jumps, %d indexed\n", f, sj[f], si[f], ej[f], ei[f]
      for (f in ej) if (!(f in sj)) printf "emulated only (inlined or not emitted in the shipped build): %s\n", f
      for (f in sj) if (!(f in ej) && f ~ /ifma::|batch::/) printf "shipped only (memcheck never runs it as compiled): %s\n", f
    }' <<<"$emulatedCounts" | sort)
  # Each difference must be one the census's section [emulated] lists,
  # where it was read; a new one (memcheck would vouch for code that does
  # not ship) or one gone fails until that section is read again.
  reviewed=$(awk '/^\[[^]]+\]$/ { inside = ($0 == "[emulated]"); next } inside && !/^#/ && NF' "$census" | sort)
  new=$(comm -23 <(printf '%s\n' "$differences" | sed '/^$/d') <(printf '%s\n' "$reviewed" | sed '/^$/d'))
  gone=$(comm -13 <(printf '%s\n' "$differences" | sed '/^$/d') <(printf '%s\n' "$reviewed" | sed '/^$/d'))
  [ -z "$differences" ] || sed 's/^/(reviewed) /' <<<"$(comm -12 <(printf '%s\n' "$differences") <(printf '%s\n' "$reviewed"))"
  [ -z "$new" ] || { sed 's/^/not reviewed: /' <<<"$new"; status=1; }
  [ -z "$gone" ] || { sed 's/^/reviewed but gone: /' <<<"$gone"; status=1; }
  echo "$(printf '%s\n' "$differences" | sed '/^$/d' | wc -l) differences between the shipped and the emulated kernels, $(printf '%s\n' "$new" | sed '/^$/d' | wc -l) not in the census's section [emulated], $(printf '%s\n' "$gone" | sed '/^$/d' | wc -l) listed there and gone"
fi
exit $status
