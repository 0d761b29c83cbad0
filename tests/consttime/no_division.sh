#!/usr/bin/env bash
# Fails when a division instruction, whose time depends on its operands
# (x86 div, idiv and the floating-point divides; udiv and sdiv elsewhere),
# is reachable from the given entry points.
#
#   no_division.sh OBJDUMP PROGRAM ROOT...
#
# Each ROOT is the start of a demangled function name in PROGRAM (as
# objdump -C prints it, "dhgreet::powerMod(" say); each must name at least
# one function, so a renamed or vanished function fails the check instead
# of passing unseen. The call graph comes from the disassembly: every
# direct call and jump (tail calls included) from a reached function
# reaches its target. Calls into GMP (through the PLT) are followed into
# the libgmp the program loads, with that library's own call graph.
# Calls into other libraries (libc, libstdc++, libcrypto) are listed, not
# followed: their constant time is theirs (the memcheck tests run the
# libcrypto calls with the key marked undefined). An indirect call cannot
# be followed and fails the check unless its caller is allowed below.
#
# Edges not followed, each with its reason: caller prefix, callee prefix,
# and the number of call sites (direct calls and jumps, or indirect calls
# for "*") from the callers to the callees that the edge allows. A new call
# of an allowed callee (a second reduction, of the exponent this time, or
# a builder calling out anew) makes the count differ and fails the check:
# an edge is allowed at its call sites, not by its names.
allowed=(
  # Reduces the public base modulo m, before and apart from the exponent:
  # powerMod's one call (reduceModM inlined), and reduceModM's own for each
  # base of a batch.
  "dhgreet::powerMod(" "__gmpn_tdiv_qr" 1
  "dhgreet::power_internal::reduceModM(" "__gmpn_tdiv_qr" 1
  # The generators' tables: built once, on the first exponentiation that
  # needs one (or before serving), from public values only: the powers of g
  # come from generatorPowers (mpz arithmetic, which divides), which the
  # GMP path's table(), the IFMA path's buildRows() and the batch kernels'
  # buildGeneratorTable() call. (The kernels' constants are the compiler's.)
  # Each builder's every call site is counted: a new call in a builder
  # fails until it is read.
  "dhgreet::(anonymous namespace)::table(" "" 8
  "dhgreet::power_internal::ifma::(anonymous namespace)::buildRows(" "" 4
  "dhgreet::power_internal::batch::(anonymous namespace)::buildGeneratorTable(" "" 6
  # A batch resumes each of its sessions through its waiter (a virtual
  # call: the target is the session, not a value), and frees itself
  # through its shared_ptr's control block.
  "dhgreet::ExponentBatches::run(" "*" 10
  "std::_Sp_counted_base<" "*" 1
  # The random source is a parameter (the server passes secureRandom, also
  # a root); "*" stands for an indirect call.
  "dhgreet::drawExponent(" "*" 1
  # A random pool's refill calls its source, a parameter too (the thread's
  # pool: secureRandom, a root): the refill and the draw larger than the
  # pool, in RandomPool::draw and where pooledRandom inlines it.
  "dhgreet::RandomPool::draw(" "*" 2
  "dhgreet::pooledRandom(" "*" 2
  # GMP's REDC_N set-up, on the modulus, only above GMP's REDC_2 threshold;
  # at 12 limbs mpn_sec_powm uses redc_1 or redc_2.
  "__gmpn_sec_powm" "__gmpn_binvert" 1
)
set -uo pipefail
# --own: the coroutines' walk (the session's and the client's). Asio resumes
# them through indirect calls, and they call into Asio's templates at every
# read, write and wait, which handle the connection (public) and divide
# there (its allocator's chunk sizes); so only the project's own functions
# (dhgreet::) and GMP are followed from them, the rest is listed as another
# library's, an indirect call is counted, not failed (memcheck runs the
# coroutines whole), and the edges are allowed by name. Not followed
# either: the renderings of the log lines (toDecimal and toHex divide by
# 10 and 16: A and B are public, b, s and the key only as the -verbose
# lines' shown copies) and the client's elapsed time (formatDuration).
# --by-name: the edges allowed by their names alone, the counts only shown,
# as on another target (the portable core: the IFMA builders' edges are
# not there).
own=
byName=
while [ "${1:-}" = "--own" ] || [ "${1:-}" = "--by-name" ]; do
  [ "$1" = "--own" ] && own=1
  [ "$1" = "--by-name" ] && byName=1
  shift
done
objdump=$1
program=$2
shift 2
allowedPairs=$(for ((i = 0; i < ${#allowed[@]}; i += 3)); do printf '%s\t%s\t%s\n' "${allowed[i]}" "${allowed[i + 1]}" "${allowed[i + 2]}"; done)

gmp=$(ldd "$program" 2>/dev/null | awk '/libgmp\.so/ { print $3 }')
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
{
  "$objdump" -d -C --no-show-raw-insn "$program" | sed 's/^/P /'
  if [ -n "$gmp" ]; then "$objdump" -d -C --no-show-raw-insn "$(readlink -f "$gmp")" | sed 's/^/G /'; fi
} >"$listing" || { echo "cannot disassemble $program"; exit 2; }

# Without the libgmp the program loads (a cross build, say), GMP's
# functions are listed with the other libraries, and the output says so.
[ -n "$gmp" ] || echo "libgmp not found for $program: GMP not followed"
# The call-site counts are those of GCC's x86-64 build with the IFMA kernels
# and the libgmp it loads, where they were read. Another target (the arm64
# cross build) inlines and reaches other functions: there the edges are
# allowed by their names alone, and the counts are only shown.
architecture=$("$objdump" -f "$program" | sed -n 's/^architecture: \([^,]*\).*/\1/p')
counted=
[ "$architecture" = "i386:x86-64" ] && [ -n "$gmp" ] && [ -z "$own" ] && [ -z "$byName" ] && counted=1
[ -n "$counted" ] || [ -n "$own" ] || echo "call-site counts not checked for $architecture${byName:+ here} (they are those of x86-64 with libgmp and the IFMA kernels)"
[ -z "$own" ] || allowedPairs+=$'\n'$(printf '\t%s\t0\n' "dhgreet::toDecimal(" "dhgreet::toHex(" "dhgreet::formatDuration")
ROOTS=$(printf '%s\n' "$@") ALLOWED=$allowedPairs HAVE_GMP=${gmp:+1} COUNTED=$counted OWN=$own awk '
  function strip(target) {
    sub(/^[^<]*</, "", target); sub(/>[^>]*$/, "", target); sub(/\+0x[0-9a-f]+$/, "", target)
    sub(/@@[A-Za-z_0-9.]+$/, "", target)
    return target
  }
  BEGIN {
    nroots = split(ENVIRON["ROOTS"], roots, "\n")
    nallowed = split(ENVIRON["ALLOWED"], lines, "\n")
    for (i = 1; i <= nallowed; i++) { split(lines[i], pair, "\t"); allowFrom[i] = pair[1]; allowTo[i] = pair[2]; allowSites[i] = pair[3] }
  }
  {
    space = $1; line = substr($0, 3)
    if (line ~ /^[0-9a-f]+ <.*>:$/) {
      name = line; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name); sub(/@@[A-Za-z_0-9.]+$/, "", name)
      current = space ":" name; defined[current] = 1
      next
    }
    if (current == "" || line !~ /^ *[0-9a-f]+:\t/) next
    split(line, parts, "\t"); split(parts[2], words, " "); mnemonic = words[1]
    if (mnemonic ~ /^(v?div|idiv|f(i)?div|[us]div)/) divisions[current] = divisions[current] "\n    " line
    if (mnemonic !~ /^(call|jmp|j[a-z]+|b|bl|b\.[a-z]+|cb n?z|tb n?z)$/) next
    if (words[2] ~ /^\*/) { if (mnemonic ~ /^call/) indirect[current]++; next }
    if (line !~ /</) next
    target = strip(line)
    if (target ~ /@plt$/) {
      sub(/@plt$/, "", target)
      callee = (space == "P" && target !~ /^__gmp/) ? "X:" target : (target ~ /^__gmp/ ? "G:" target : "X:" target)
    } else {
      callee = space ":" target
    }
    if (callee != current) edges[current] = edges[current] "\034" callee
  }
  function allowedEdge(from, to,    i) {
    sub(/^[A-Z]:/, "", from); sub(/^[A-Z]:/, "", to)
    for (i = 1; i <= nallowed; i++)
      if (index(from, allowFrom[i]) == 1 && index(to, allowTo[i]) == 1) return i
    return 0
  }
  END {
    status = 0; queue = 0
    for (r = 1; r <= nroots; r++) {
      found = 0
      for (f in defined)
        if (substr(f, 1, 2) == "P:" && index(substr(f, 3), roots[r]) == 1) {
          found++
          if (!(f in seen)) { seen[f] = 1; via[f] = ""; order[++queue] = f }
        }
      if (!found) { printf "no function in the program starts with %s\n", roots[r]; status = 1 }
    }
    for (head = 1; head <= queue; head++) {
      f = order[head]
      n = split(edges[f], out, "\034")
      for (k = 2; k <= n; k++) {
        g = out[k]
        if ((rule = allowedEdge(f, g))) { allowedSeen[rule]++; continue }
        if (g in seen) continue
        if (substr(g, 1, 2) == "X:" || (substr(g, 1, 2) == "G:" && !ENVIRON["HAVE_GMP"]) ||
            (ENVIRON["OWN"] && substr(g, 1, 2) == "P:" && index(g, "P:dhgreet::") != 1)) {
          external[substr(g, 3)] = 1
          continue
        }
        if (!(g in defined)) { if (substr(g, 1, 2) == "G:") missing[g] = 1; continue }
        seen[g] = 1; via[g] = f; order[++queue] = g
      }
    }
    for (head = 1; head <= queue; head++) {
      f = order[head]
      if (f in indirect) {
        if (ENVIRON["OWN"]) indirectSites += indirect[f]
        else if ((rule = allowedEdge(f, "*"))) allowedSeen[rule] += indirect[f]
        else { printf "indirect call in %s: cannot be followed\n", substr(f, 3); status = 1 }
      }
      if (f in divisions) {
        printf "division in %s:%s\n  reached by:", substr(f, 3), divisions[f]
        for (g = via[f]; g != ""; g = via[g]) printf " <- %s", substr(g, 3)
        printf "\n"; status = 1
      }
    }
    for (g in missing) { printf "no function %s in libgmp\n", substr(g, 3); status = 1 }
    ours = 0; gmpCount = 0
    for (head = 1; head <= queue; head++) if (substr(order[head], 1, 2) == "P:") ours++; else gmpCount++
    printf "reached %d functions of the program and %d of libgmp from %d entry points\n", ours, gmpCount, nroots
    if (ENVIRON["OWN"]) printf "the project'"'"'s own functions only; %d indirect calls (resumptions through Asio) not followed\n", indirectSites
    for (i = 1; i <= nallowed; i++) {
      sites = allowedSeen[i] + 0
      if (ENVIRON["OWN"]) { if (sites) printf "not followed (allowed by name): %d call sites from %s to %s...\n", sites, allowFrom[i] == "" ? "anything" : allowFrom[i], allowTo[i] == "" ? "anything" : allowTo[i]; continue }
      if (sites != allowSites[i] + 0 && ENVIRON["COUNTED"] == "") {
        printf "%d call sites from %s to %s... (x86-64: %s), allowed by name here\n", sites, allowFrom[i], allowTo[i] == "" ? "anything" : allowTo[i], allowSites[i]
      } else if (sites != allowSites[i] + 0) {
        printf "%d call sites from %s to %s..., allowed at %s: read the new ones, then change the count\n", sites, allowFrom[i], allowTo[i] == "" ? "anything" : allowTo[i], allowSites[i]
        status = 1
      } else if (sites) printf "not followed (allowed): %d call sites from %s to %s...\n", sites, allowFrom[i], allowTo[i] == "" ? "anything" : allowTo[i]
    }
    list = ""; for (x in external) list = list " " x
    printf "other libraries, not followed:%s\n", list
    exit status
  }' "$listing"
