#!/usr/bin/env bash
# The constant-time checks against realistic leaks: each mutation below is
# applied alone to a scratch copy of the tree, only what it touches is
# rebuilt, and the consttime tests that should catch it are run; every one
# of them must fail, but for one that skips itself on this machine
# (consttime_msan without IFMA), and at least one must fail (or the
# mutation must not compile, where the table types forbid it). A mutation
# whose text no longer matches the code fails the suite too, so that the
# suite follows the code.
#
#   mutations.sh [--all] [NAME...]
#
# --all runs every consttime test on each mutation (slow; for the table in
# DEVELOPERS.md) instead of the ones it names. Prints one line per
# mutation: name, result, the checks that failed, the first report.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
all=false
if [ "${1:-}" = "--all" ]; then all=true; shift; fi
only=("$@")

declare -a names expects
declare -A editFile editOld editNew editCount
count=0
# mutation NAME EXPECT: EXPECT is a regular expression of the consttime
# tests that must fail, or "compile" for a mutation that must not build.
mutation() { names[count]=$1; expects[count]=$2; editCount[$count]=0; count=$((count + 1)); }
# edit FILE OLD NEW: replaces the text OLD (exactly, once) in FILE.
edit() {
  local m=$((count - 1)) k=${editCount[$((count - 1))]}
  editFile[$m,$k]=$1; editOld[$m,$k]=$2; editNew[$m,$k]=$3; editCount[$m]=$((k + 1))
}
# An accessor a maintainer might add to read a table entry directly.
accessor() {
  edit crypto/consttime.h '  void clear() { wipe(entries_, sizeof entries_); }' \
    $'  void clear() { wipe(entries_, sizeof entries_); }\n  const Entry& at(std::size_t j) const { return entries_[j]; }'
}

# --- The IFMA path.
mutation ifma-base-index compile
edit crypto/power_ifma.cc '    Scan::select(&entry, table, digitOf<baseBits>(e, i));' \
  '    entry = table.entries_[digitOf<baseBits>(e, i)];'

mutation ifma-base-memcpy '^consttime_emulated$'
accessor
edit crypto/power_ifma.cc '#include <cstdint>' $'#include <cstdint>\n#include <cstring>'
edit crypto/power_ifma.cc '    Scan::select(&entry, table, digitOf<baseBits>(e, i));' \
  '    std::memcpy(&entry, &table.at(digitOf<baseBits>(e, i)), sizeof entry);'

mutation ifma-generator-struct-copy '^consttime_emulated$'
accessor
edit crypto/power_ifma.cc '        Scan::select(&entry[k], rows[row], digitOf(e, row));' \
  '        entry[k] = rows[row].at(digitOf(e, row));'

mutation ifma-generator-std-copy '^consttime_emulated$'
accessor
edit crypto/power_ifma.cc '#include <atomic>' $'#include <algorithm>\n#include <atomic>'
edit crypto/power_ifma.cc '        Scan::select(&entry[k], rows[row], digitOf(e, row));' \
  $'        const Digits& chosen = rows[row].at(digitOf(e, row));\n        std::copy(chosen.d, chosen.d + digitCount, entry[k].d);'

# The kernels' last subtraction (reduceOnce, in power.cc) with an early
# return on its borrow.
mutation ifma-borrow-exit '^consttime_emulated$'
edit crypto/power.cc '  ct::subtractIfAtLeast(value.limb, m.limb);' \
  $'  Number reduced;\n  std::uint64_t borrow = 0;\n  for (std::size_t i = 0; i < elementLimbs; ++i) {\n    const unsigned __int128 d = static_cast<unsigned __int128>(value.limb[i]) - m.limb[i] - borrow;\n    reduced.limb[i] = static_cast<std::uint64_t>(d);\n    borrow = static_cast<std::uint64_t>(d >> 64) & 1;\n  }\n  if (!borrow) return reduced;'

mutation ifma-dispatch-zero-exponent '^consttime_emulated$'
edit crypto/power.cc \
  '  if (useIfma.load(std::memory_order_relaxed)) return joinResidues(r4, power_internal::ifma::powerModM(xm, e));' \
  $'  if (useIfma.load(std::memory_order_relaxed)) {\n    if (e == zero) return joinResidues(r4, one);\n    return joinResidues(r4, power_internal::ifma::powerModM(xm, e));\n  }'

mutation ifma-shipped-only-branch '^consttime_shipped_branches$'
edit crypto/power_ifma.cc '  const unsigned carried = (propagate + (generate << 1)) ^ propagate;' \
  $'  const unsigned carried = (propagate + (generate << 1)) ^ propagate;\n#if !defined(DHGREET_IFMA_EMULATED) && !defined(__clang__)\n  if (carried == 0) return;  // nothing to carry: the lanes are settled\n#endif'

mutation ifma-division '^consttime_no_division$'
edit crypto/power_ifma.cc '  return reduceOnce(value);' \
  $'  const Number mLimbs = number::fromDigits(constants.m.digits().d, digitCount);\n  Number quotient, rest;\n  mpn_tdiv_qr(quotient.limb.data(), rest.limb.data(), 0, value.limb.data(), elementLimbs, mLimbs.limb.data(), elementLimbs);\n  return rest;'

# --- The batch kernels (every lane's exponent is secret).
# One lane's entry of the window table read at its digit, as a per-lane
# gather would.
mutation batch-lane-table-index '^consttime_(emulated|msan)$'
edit crypto/power_batch.cc '    select(&entry, table, digits.d[i]);' \
  $'    for (std::size_t lane = 0; lane < batchLanes; ++lane)\n      for (int k = 0; k < digitCount; ++k) entry.d[k][lane] = table[digits.d[i][lane]].d[k][lane];'

# The multiply by g^0 skipped when no lane has a digit in that row: right
# results, and a branch on the lanes' digits.
mutation batch-skip-zero-digits '^consttime_(emulated|msan|shipped_branches)$'
edit crypto/power_batch.cc $'    selectShared(&entry, rows[i], digits.d[i]);\n    multiply<false>(&acc, acc, entry, c);' \
  $'    std::uint64_t any = 0;\n    for (std::size_t lane = 0; lane < batchLanes; ++lane) any |= digits.d[i][lane];\n    if (any == 0) continue;\n    selectShared(&entry, rows[i], digits.d[i]);\n    multiply<false>(&acc, acc, entry, c);'

# The batch's last subtraction written in the kernel, around reduceOnce,
# each lane's result chosen by an early exit on its borrow.
mutation batch-borrow-exit '^consttime_(emulated|shipped_branches)$'
edit crypto/power_batch.cc \
  $'  for (std::size_t lane = 0; lane < count; ++lane)\n    out[lane] = reduceOnce(number::fromDigits(&r.d[0][lane], digitCount, batchLanes));' \
  $'  const Number mLimbs = number::fromDigits(constants.m.data(), digitCount);\n  for (std::size_t lane = 0; lane < count; ++lane) {\n    const Number value = number::fromDigits(&r.d[0][lane], digitCount, batchLanes);\n    Number reduced;\n    std::uint64_t borrow = 0;\n    for (std::size_t i = 0; i < elementLimbs; ++i) {\n      const unsigned __int128 d = static_cast<unsigned __int128>(value.limb[i]) - mLimbs.limb[i] - borrow;\n      reduced.limb[i] = static_cast<std::uint64_t>(d);\n      borrow = static_cast<std::uint64_t>(d >> 64) & 1;\n    }\n    if (!borrow) {\n      out[lane] = reduced;\n      continue;\n    }\n    out[lane] = value;\n  }'

# Each lane's digit of a generator row read at its address, as a per-lane
# gather would, instead of the permutes over the whole row.
mutation batch-generator-row-index '^consttime_(emulated|msan)$'
edit crypto/power_batch.cc '    store(out->d[k], _mm512_mask_blend_epi64(upper, low, high));' \
  $'    store(out->d[k], _mm512_mask_blend_epi64(upper, low, high));\n    for (std::size_t lane = 0; lane < batchLanes; ++lane) out->d[k][lane] = d[digits[lane]];'

# --- The GMP path and the code both paths share.
mutation gmp-row-struct-copy '^consttime$'
accessor
edit crypto/power.cc '    RowScan::select(entry.limb.data(), rows[i], digitOf(e, i));' \
  '    entry.limb = rows[i].at(digitOf(e, i));'

# memcheck takes the borrow of mpn_sub_n as defined; the census sees the jump.
mutation gmp-borrow-exit '^consttime_shipped_branches$'
edit crypto/power.cc '  ct::subtractIfAtLeast(result.limb, m.limb);' \
  $'  Number reduced;\n  if (mpn_sub_n(reduced.limb.data(), result.limb.data(), m.limb.data(), n) == 0) return reduced;'

mutation gmp-skip-zero-exponent '^consttime$'
edit crypto/power.cc '    static const mp_size_t itch = mpn_sec_powm_itch(n, 768, n);' \
  $'    if (shape.zero) return joinResidues(r4, one);\n    static const mp_size_t itch = mpn_sec_powm_itch(n, 768, n);'

mutation gmp-division '^consttime_no_division$'
edit crypto/power.cc '  ct::subtractIfAtLeast(result.limb, m.limb);' \
  $'  Number quotient, reduced;\n  mpn_tdiv_qr(quotient.limb.data(), reduced.limb.data(), 0, result.limb.data(), n, m.limb.data(), n);\n  result = reduced;'

# The GMP path's row scan where SSE2 is missing (arm64's), built on x86-64
# in the portable core: the first entry taken without a scan.
mutation portable-row-digit-branch '^consttime_(portable|shipped_branches_portable)$'
edit crypto/power.cc '    mpn_sec_tabselect(out, row.entries_[0].data(), n, windowEntries, static_cast<mp_size_t>(index));' \
  $'    if (index == 0) {  // the first entry needs no scan\n      std::copy_n(row.entries_[0].data(), n, out);\n      return;\n    }\n    mpn_sec_tabselect(out, row.entries_[0].data(), n, windowEntries, static_cast<mp_size_t>(index));'

mutation mod4-early-exit '^consttime(_emulated)?$'
edit crypto/power.cc '  for (mp_size_t i = 1; i < n; ++i) high |= e.limb[i];' \
  $'  for (mp_size_t i = 1; i < n; ++i)\n    if (e.limb[i] != 0) {\n      high = 1;\n      break;\n    }'

mutation crt-join-branch '^consttime(_emulated)?$'
edit crypto/power.cc '  mpn_addmul_1(y.limb.data(), m.limb.data(), n, t);  // no carry: y < 4m = p' \
  '  if (t != 0) mpn_addmul_1(y.limb.data(), m.limb.data(), n, t);'

# --- The key derivation and the cipher.
mutation kdf-refuse-zero '^consttime_keys$'
edit crypto/seal.cc '  SecretBytes<elementBytes> encoded;' \
  $'  if (s == zero) return std::make_error_code(std::errc::invalid_argument);\n  SecretBytes<elementBytes> encoded;'

mutation kdf-reduce-by-division '^consttime_no_division$'
edit crypto/seal.cc '  Element e = toElement(s);' \
  $'  Number quotient, reduced;\n  mpn_tdiv_qr(quotient.limb.data(), reduced.limb.data(), 0, s.limb.data(), elementLimbs, modulus.limb.data(), elementLimbs);\n  Element e = toElement(reduced);'

mutation kdf-encode-by-division '^consttime_no_division$'
edit crypto/group.cc \
  '    out[elementBytes - 1 - i] = static_cast<std::uint8_t>(x.limb[i / 8] >> (8 * (i % 8)));' \
  $'  {\n    mp_limb_t scale = 1;\n    for (std::size_t k = 0; k < i % 8; ++k) scale *= 256;\n    out[elementBytes - 1 - i] = static_cast<std::uint8_t>((x.limb[i / 8] / scale) % 256);\n  }'

mutation kdf-byte-table '^consttime_keys$'
edit crypto/group.cc \
  '    out[elementBytes - 1 - i] = static_cast<std::uint8_t>(x.limb[i / 8] >> (8 * (i % 8)));' \
  $'    out[elementBytes - 1 - i] = byteValue[(x.limb[i / 8] >> (8 * (i % 8))) & 0xff];'
edit crypto/group.cc 'Element toElement(const Number& x) {' \
  $'// Byte values, for toElement.\nconst std::array<std::uint8_t, 256> byteValue = [] {\n  std::array<std::uint8_t, 256> t{};\n  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);\n  return t;\n}();\n\nElement toElement(const Number& x) {'

# The derivation on EVP_Digest, which the Windows build compiles (its
# libcrypto has no deprecated interfaces), checked in the portable core.
mutation kdf-evp-refuse-zero '^consttime_keys_portable$'
edit crypto/seal.cc '  unsigned int size = 0;' \
  $'  if (std::all_of(encoded.begin(), encoded.end(), [](std::uint8_t b) { return b == 0; })) return cryptoError();\n  unsigned int size = 0;'

# The client's check of the greeting, made "branch-free" with a division:
# the same results, a time that depends on the key's bytes.
mutation open-greeting-division '^consttime_no_division$'
edit crypto/seal.cc '  *matches = ct::isZero(difference) == 1;' \
  '  *matches = greetingBytes / (difference + greetingBytes) == 1;  // 1 only when nothing differs'

# A draw larger than the pool (straight from its source) that refuses a
# source giving only zeros.
mutation pool-large-draw-refuse-zero '^consttime_keys$'
edit crypto/random.cc $'      return error;\n    }\n    return {};' \
  $'      return error;\n    }\n    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))  // a broken source\n      return std::make_error_code(std::errc::io_error);\n    return {};'

mutation draw-redraw-zero '^consttime_keys$'
edit crypto/random.cc '  *exponent = fromElement(drawn);' \
  $'  *exponent = fromElement(drawn);\n  if (*exponent == zero) return drawExponent(exponent, random);  // b = 0 would make B = 1'

mutation cipher-refuse-zero-key '^consttime_keys$'
edit crypto/seal.cc '  ctx_.reset(EVP_CIPHER_CTX_new());' \
  $'  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))\n    return std::make_error_code(std::errc::invalid_argument);\n  ctx_.reset(EVP_CIPHER_CTX_new());'

# The server's reused sealer, which the session seals with.
mutation sealer-refuse-zero-key '^consttime_keys$'
edit crypto/seal.cc '  // As Cipher::run: the final call writes into a block of its own.' \
  $'  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))\n    return std::make_error_code(std::errc::invalid_argument);\n  // As Cipher::run: the final call writes into a block of its own.'

# The same bytes through libc's lldiv: the division is in a library the
# division check lists but does not follow, memcheck reports no division
# on undefined operands, and a call is neither a jump nor an indexed
# operand for the census. Only the timing test sees it: the divide's time
# grows with the dividend, so a shared value with many zero limbs encodes
# faster.
mutation kdf-encode-by-libc-division '^timing_deriveKey$'
edit crypto/group.cc '#include "crypto/group.h"' $'#include "crypto/group.h"\n\n#include <cstdlib>'
edit crypto/group.cc \
  '    out[elementBytes - 1 - i] = static_cast<std::uint8_t>(x.limb[i / 8] >> (8 * (i % 8)));' \
  $'    out[elementBytes - 1 - i] = static_cast<std::uint8_t>(\n        std::lldiv(static_cast<long long>((x.limb[i / 8] >> (8 * (i % 8))) & 0x7fffffffffffffff), 256).rem);'

# --- The transport: the session's own code between the draw of b and the
# last write (keys_check runs whole sessions with every random byte secret),
# on each program's exchange: dhgreetd's on epoll and its sibling's on
# io_uring (keys_check_io_uring, keys_check_emulated_io_uring).
mutation session-redraw-zero-b '^consttime_keys(_emulated)?(_io_uring)?$'
edit exchange/session.h '    if (verbose) log("Secret b", toDecimal(DHGREET_CT_SHOWN(b)));' \
  $'    while (b == zero)  // b = 0 would send B = 1\n      if (drawExponent(&b, random)) co_return counted(metrics::Outcome::internalError);\n    if (verbose) log("Secret b", toDecimal(DHGREET_CT_SHOWN(b)));'

mutation session-refuse-zero-shared '^consttime_keys(_emulated)?(_io_uring)?$'
edit exchange/session.h '    if (verbose) log("s:", toDecimal(DHGREET_CT_SHOWN(shared)));' \
  $'    if (verbose) log("s:", toDecimal(DHGREET_CT_SHOWN(shared)));\n    if (shared == zero) {  // A = p: nothing worth sealing\n      log("trivial key");\n      co_return counted(metrics::Outcome::trivialKey);\n    }'

mutation session-refuse-zero-key '^consttime_keys(_emulated)?(_io_uring)?$'
edit exchange/session.h '  if (verbose) log("Key:", toHex(DHGREET_CT_SHOWN(key)));' \
  $'  if (verbose) log("Key:", toHex(DHGREET_CT_SHOWN(key)));\n  if (std::all_of(key.begin(), key.end(), [](std::uint8_t v) { return v == 0; }))\n    co_return counted(metrics::Outcome::internalError);'
edit exchange/session.h '#include <chrono>' $'#include <algorithm>\n#include <chrono>'

# A division in the session's own coroutine (the division check's walk of
# the coroutines), on the key's bytes.
mutation session-key-division '^consttime_no_division_coroutines(_io_uring)?$'
edit exchange/session.h '  co_return co_await sendSealedGreeting(connection, key, random);' \
  $'  if (key[0] % (key[1] | 1u) == 0 && key[0] == key[1])  // a weak key\n    co_return counted(metrics::Outcome::internalError);\n  co_return co_await sendSealedGreeting(connection, key, random);'

# The log: a secret's line written without -verbose, and a verbose line
# that renders the secret itself instead of its shown copy (the
# declassification is what the check trusts, so it must stay narrow).
mutation log-shared-without-verbose '^consttime_keys(_emulated)?(_io_uring)?$'
edit exchange/session.h '    if (verbose) log("s:", toDecimal(DHGREET_CT_SHOWN(shared)));' \
  '    log("s:", toDecimal(shared));'

mutation verbose-renders-secret '^consttime_keys(_emulated)?(_io_uring)?$'
edit exchange/session.h '    if (verbose) log("Secret b", toDecimal(DHGREET_CT_SHOWN(b)));' \
  '    if (verbose) log("Secret b", toDecimal(b));'

# --- The client (keys_check client runs its exchange with a secret).
mutation client-redraw-zero-a '^consttime_client(_emulated)?$'
edit client/client.cc '  if (std::error_code error = drawExponent(&a, options.random))' \
  $'  while (a == zero)  // a = 0 would send A = 1, which servers refuse\n    if (std::error_code error = drawExponent(&a, options.random))\n      co_return failure("secure random source failed: " + describe(error));\n  if (std::error_code error = drawExponent(&a, options.random))'

mutation client-refuse-trivial-shared '^consttime_client(_emulated)?$'
edit client/client.cc '    const Number shared = powerMod(serverValue, a);' \
  $'    const Number shared = powerMod(serverValue, a);\n    if (trivial(shared)) co_return failure("the shared secret is trivial");'

mutation client-verbose-renders-key '^consttime_client$'
edit client/client.cc '  if (options.verbose) log("Key:", toHex(DHGREET_CT_SHOWN(key)));' \
  '  if (options.verbose) log("Key:", toHex(key));'

# --- The value barriers (consttime_barriers; GCC 12 emits the same code
# without them here, so nothing else can see their loss).
mutation barrier-select '^consttime_barriers$'
edit crypto/consttime.h $'  mask = barrier(mask);\n' ''

mutation barrier-mask-of '^consttime_barriers$'
edit crypto/consttime.h 'return 0 - barrier(bit); }' 'return 0 - bit; }'

mutation barrier-is-zero '^consttime_barriers$'
edit crypto/consttime.h $'  v = barrier(v);\n' ''

mutation barrier-asm '^consttime_barriers$'
edit crypto/consttime.h $'  asm("" : "+r"(v));\n' ''

# The asm weakened to read its operand only, and the barrier put on a copy
# of the value: the asm stays, and the optimiser sees through it.
mutation barrier-read-only '^consttime_barriers$'
edit crypto/consttime.h '  asm("" : "+r"(v));' '  asm("" : : "r"(v));'

mutation barrier-on-copy '^consttime_barriers$'
edit crypto/consttime.h '  asm("" : "+r"(v));' $'  T copy = v;\n  asm("" : "+r"(copy));'

# A sanity check compiled into the emulated kernels only, on a public
# flag: memcheck passes it and the shipped code is unchanged, but memcheck
# now vouches for code that does not ship (the comparison with the
# reviewed differences sees it).
mutation emulated-only-check '^consttime_shipped_branches$'
edit crypto/power_ifma.cc $'  const GeneratorRows& rows = generatorRows();\n  // The rows split' \
  $'  const GeneratorRows& rows = generatorRows();\n#if defined(DHGREET_IFMA_EMULATED)\n  if (!rowsBuilt.load()) __builtin_trap();  // the emulation\'s own check\n#endif\n  // The rows split'

# --- Prefetches at a secret index (memcheck checks no prefetch's address;
# MemorySanitizer does, on the IFMA kernels, where the processor has them;
# the census forbids prefetches), and a load at a secret index in the
# shipped IFMA code only, which the emulated build never runs (the census's
# indexed operands see it).
mutation ifma-prefetch-digit '^consttime_(shipped_branches|msan)$'
edit crypto/power_ifma.cc '    Scan::select(&entry, table, digitOf<baseBits>(e, i));' \
  $'    __builtin_prefetch(reinterpret_cast<const char*>(&table) + digitOf<baseBits>(e, i) * sizeof(Digits));\n    Scan::select(&entry, table, digitOf<baseBits>(e, i));'

mutation gmp-prefetch-digit '^consttime_shipped_branches$'
edit crypto/power.cc '    RowScan::select(entry.limb.data(), rows[i], digitOf(e, i));' \
  $'    __builtin_prefetch(reinterpret_cast<const char*>(&rows[i]) + digitOf(e, i) * sizeof(Entry));\n    RowScan::select(entry.limb.data(), rows[i], digitOf(e, i));'

mutation ifma-shipped-only-index '^consttime_shipped_branches$'
accessor
edit crypto/power_ifma.cc '    Scan::select(&entry, table, digitOf<baseBits>(e, i));' \
  $'#if !defined(DHGREET_IFMA_EMULATED) && !defined(__clang__)\n    entry = table.at(digitOf<baseBits>(e, i));\n#else\n    Scan::select(&entry, table, digitOf<baseBits>(e, i));\n#endif'

# --- The run.
scratch=$(mktemp -d /tmp/dhgreet-mutations.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$source_dir"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$scratch"
cd "$scratch"
start=$SECONDS
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset release -DDHGREET_BENCH=OFF "${launcher[@]}" >/dev/null || exit 2
targets=(dhgreet_crypto dhgreet_crypto_emulated consttime_check consttime_check_emulated keys_check
         keys_check_emulated consttime_division_control consttime_barrier_probe consttime_census_control
         dhgreet_exchange dhgreet_client dhgreet_crypto_portable consttime_check_portable keys_check_portable)
# The io_uring sibling's exchange, where this machine builds it (liburing).
# grep reads all of ctest's output: with -q it may stop before ctest has
# written the rest, and ctest's SIGPIPE then fails the pipe (pipefail).
io_uring=false
ctest --test-dir build -N -R '^consttime_keys_io_uring$' | grep 'Test *#' >/dev/null && io_uring=true
$io_uring && targets+=(keys_check_io_uring keys_check_emulated_io_uring dhgreet_exchange_io_uring)
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target "${targets[@]}" >build.log 2>&1 || { cat build.log; exit 2; }
echo "mutations: scratch tree built in $((SECONDS - start)) s"
# The unmutated tree must pass what the mutations will be judged by.
ctest --test-dir build -L consttime -E consttime_msan -j2 >ctest.log 2>&1 || { cat ctest.log; echo "mutations: the consttime checks fail without a mutation"; exit 2; }

# Puts the edited files back, with a new time, so that the next build
# rebuilds them.
restore() {
  local k file
  for ((k = 0; k < ${editCount[$1]}; k++)); do
    file=${editFile[$1,$k]}
    if [ -e "$file.orig" ]; then cat "$file.orig" >"$file" && rm "$file.orig"; fi
  done
}

# A mutation is judged by the consttime checks and, where it names them,
# the timing test's targets (label timing; --all runs the consttime checks
# alone).
labels='^(consttime|timing)$'
$all && labels=consttime
failed=0
ran=0
for ((m = 0; m < count; m++)); do
  name=${names[m]}
  if ((${#only[@]})) && [[ ! " ${only[*]} " =~ " $name " ]]; then continue; fi
  ran=$((ran + 1))
  t0=$SECONDS
  for ((k = 0; k < ${editCount[$m]}; k++)); do
    file=${editFile[$m,$k]}
    [ -e "$file.orig" ] || cp "$file" "$file.orig"
    if ! OLD=${editOld[$m,$k]} NEW=${editNew[$m,$k]} perl -0pi -e '$n = s/\Q$ENV{OLD}\E/$ENV{NEW}/; END { exit($n == 1 ? 0 : 1) }' "$file"; then
      echo "$name: STALE: the text to replace is not in $file"
      failed=$((failed + 1))
      restore "$m"
      continue 2
    fi
  done
  expect=${expects[m]}
  # Only the programs that the expected tests run.
  needed=("${targets[@]}")
  if [ "$expect" != compile ] && ! $all; then
    needed=()
    [[ consttime =~ $expect || consttime_catches_borrow_branch =~ $expect ]] && needed+=(consttime_check)
    [[ consttime_emulated =~ $expect ]] && needed+=(consttime_check_emulated)
    [[ consttime_keys =~ $expect || consttime_no_division =~ $expect ]] && needed+=(keys_check)
    [[ consttime_keys_emulated =~ $expect ]] && needed+=(keys_check_emulated)
    if $io_uring; then
      [[ consttime_keys_io_uring =~ $expect || consttime_no_division_io_uring =~ $expect ]] && needed+=(keys_check_io_uring)
      [[ consttime_keys_emulated_io_uring =~ $expect ]] && needed+=(keys_check_emulated_io_uring)
      [[ consttime_shipped_branches_io_uring =~ $expect ]] && needed+=(dhgreet_exchange_io_uring)
    fi
    [[ consttime_client =~ $expect ]] && needed+=(keys_check)
    [[ consttime_client_emulated =~ $expect ]] && needed+=(keys_check_emulated)
    [[ consttime_barriers =~ $expect ]] && needed+=(consttime_barrier_probe)
    [[ consttime_no_division_coroutines =~ $expect ]] && needed+=(keys_check)
    $io_uring && [[ consttime_no_division_coroutines_io_uring =~ $expect ]] && needed+=(keys_check_io_uring)
    [[ consttime_portable =~ $expect ]] && needed+=(consttime_check_portable)
    [[ consttime_keys_portable =~ $expect ]] && needed+=(keys_check_portable)
    [[ consttime_shipped_branches_portable =~ $expect ]] && needed+=(dhgreet_crypto_portable)
    [[ $expect == *timing_* ]] && needed+=(timing_check)
    [[ consttime_shipped_branches =~ $expect ]] && needed+=(dhgreet_crypto dhgreet_exchange dhgreet_client dhgreet_crypto_emulated)
    ((${#needed[@]})) || needed=(dhgreet_crypto)
  fi
  if cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target "${needed[@]}" >build.log 2>&1; then
    if [ "$expect" = compile ]; then
      result="NOT CAUGHT (it compiles)"
      failed=$((failed + 1))
    else
      filter=(-R "$expect")
      $all && filter=()
      ctest --test-dir build -L "$labels" "${filter[@]}" -j2 --output-on-failure >ctest.log 2>&1
      caught=$(sed -n 's/^[[:space:]]*[0-9]* - \([A-Za-z0-9_]*\) (Failed)$/\1/p' ctest.log | sort | tr '\n' ' ')
      # A check that cannot run on this machine (consttime_msan without
      # AVX-512 IFMA) is not counted as a miss; the others must still catch.
      skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \([A-Za-z0-9_]*\) (Skipped)$/\1/p' ctest.log | sort | tr '\n' ' ')
      evidence=$(grep -m1 -E "Conditional jump or move|Use of uninitialised value|Syscall param|MemorySanitizer: use-of|^division in|call sites from|conditional jumps, the census|indexed memory operands, the census|: prefetch:|jump on a mask|not in the census|barrier is gone|differs from|TIMING DIFFERENCE" ctest.log | sed 's/^[0-9]*: //; s/==[0-9]*== //')
      missed=""
      $all || for test in $(ctest --test-dir build -L "$labels" -R "$expect" -N | sed -n 's/^ *Test *#[0-9]*: //p'); do
        [[ " $caught " =~ " $test " || " $skipped " =~ " $test " ]] || missed+="$test "
      done
      # consttime_msan runs only on IFMA machines: a leak must also be
      # caught by a check that runs on any x86-64.
      anywhere=$(tr ' ' '\n' <<<"$caught" | grep -v -x -e consttime_msan -e '' | tr '\n' ' ')
      if [ -z "$caught" ] || [ -n "$missed" ]; then
        result="NOT CAUGHT${missed:+ by $missed}"
        failed=$((failed + 1))
      elif [ -z "$anywhere" ]; then
        result="caught only by consttime_msan: NOT CAUGHT on a processor without IFMA"
        failed=$((failed + 1))
      else
        result="caught by ${caught}${skipped:+(skipped here: $skipped) }| $evidence"
      fi
    fi
  else
    if [ "$expect" = compile ]; then
      result="caught: does not compile | $(grep -m1 'error:' build.log | sed 's/^[^ ]* //')"
    else
      result="BROKEN: does not compile"
      failed=$((failed + 1))
    fi
  fi
  restore "$m"
  echo "$name: $result ($((SECONDS - t0)) s)"
done
echo "mutations: $ran mutations, $failed not caught, $((SECONDS - start)) s"
exit $((failed > 0))
