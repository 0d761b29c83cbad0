// Exponentiations of several sessions in one pass, and the batch entry
// points of power_batch.h.
//
// The kernel keeps eight numbers side by side, one per 64-bit lane: register
// j holds digit j (52 bits) of all eight, so each IFMA instruction does one
// digit product for every number at once. No value moves between lanes and
// no carry crosses them; within a lane the digits are 15 accumulators that
// are settled, digit by digit, once per product.
//
// Products are Montgomery products modulo m itself (15 digits, R = 2^780):
// the full product first (a squaring computes each cross product once and
// doubles), then 15 reduction steps, each quotient digit one more
// multiply-add. With 4m < R a product of a, b < 2m stays below 2m, so no
// step looks at a value.
//
// The variable base: a 5-bit fixed window over a per-call table of 32
// powers for each lane. The generator: a table of its powers for every
// 5-bit digit position, one number per entry, shared by the lanes, built on
// first use; the constants (m, R and R^2 modulo m) are the compiler's. Every
// selection reads every entry of its table or row, so neither a branch nor
// an address depends on any lane's exponent: from the per-lane table each
// lane keeps, under a mask, the entry its digit names; from a row of the
// generator's table, held digit by digit, in-register permutes pick each
// lane's entry by its digit.
#include "crypto/power_batch.h"

#include <algorithm>

#include "crypto/power_internal.h"

#if defined(DHGREET_HAVE_IFMA) && defined(__x86_64__)

#include <array>
#include <cstdint>
#include <vector>

#include <gmp.h>

#include "crypto/number.h"
#include "crypto/ifma_intrinsics.h"

#define DHGREET_BATCH_TARGET DHGREET_IFMA_FUNCTION("avx512f,avx512ifma")

namespace dhgreet::power_internal::batch {
namespace {

using number::digitBits;
using number::digitMask;
using number::windowBits;
using number::windowCount;
using number::windowEntries;
constexpr int digitCount = 15;  // 780 bits: m has 766
constexpr int montgomeryBits = digitBits * digitCount;  // R = 2^780

static_assert(batchLanes == 8, "one 512-bit register holds one digit of every lane");

using V = __m512i;

// Eight numbers, digit-major: d[j] is digit j of every lane.
struct alignas(64) Lanes {
  std::uint64_t d[digitCount][batchLanes];
};

// One number, least significant digit first.
using Digits = std::array<std::uint64_t, digitCount>;

// The digits of a number given as limbs; bits past 780 dropped.
template <std::size_t N>
constexpr Digits digitsOf(const std::array<mp_limb_t, N>& limbs) {
  Digits out{};
  number::toDigits(limbs.data(), static_cast<int>(N), out.data(), digitCount);
  return out;
}

struct Constants {
  Digits m;
  std::uint64_t factor;  // -m^-1 mod 2^52
  Digits rModM;          // 1 in Montgomery form
  Digits r2ModM;         // R^2 mod m
};

constexpr auto mLimbs = number::quarterModulus().limb;
static_assert(number::bitLength(mLimbs) + 2 < montgomeryBits, "the products rely on R > 4m");
constexpr auto rModM = number::powerOfTwoMod(mLimbs, montgomeryBits);
constexpr auto r2ModM = number::powerOfTwoMod(mLimbs, 2 * montgomeryBits);
constexpr Constants constants{digitsOf(mLimbs), number::negatedInverse(mLimbs[0]) & digitMask, digitsOf(rModM),
                              digitsOf(r2ModM)};

// One row of the generator's table: entry j is g^(j 2^(5i)) R mod m for
// row i, and d[k][j] its digit k, so that digit k of the 32 entries fills
// four registers.
struct alignas(64) GeneratorRow {
  std::uint64_t d[digitCount][windowEntries];
};

struct GeneratorTable {
  std::vector<GeneratorRow> rows;  // windowCount of them
};

// Built once, on public values only, and out of line so that the division
// check knows it by name: the mpz arithmetic under it divides.
[[gnu::noinline]] GeneratorTable buildGeneratorTable() {
  std::vector<power_internal::TablePowerRow> powers = power_internal::generatorPowers(mLimbs, montgomeryBits);
  DHGREET_IFMA_UNPOISON(powers.data(), powers.size() * sizeof powers[0]);
  GeneratorTable table;
  table.rows.resize(windowCount);
  for (int row = 0; row < windowCount; ++row)
    for (int j = 0; j < windowEntries; ++j) {
      const Digits digits = digitsOf(powers[row][j]);
      for (int k = 0; k < digitCount; ++k) table.rows[row].d[k][j] = digits[k];
    }
  return table;
}

const GeneratorTable& generatorTable() {
  static const GeneratorTable built = buildGeneratorTable();
  return built;
}

// The 5-bit digits of each lane's exponent, digit-major like Lanes; the
// positions read depend on the digit index only.
struct alignas(64) ExponentDigits {
  std::uint64_t d[windowCount][batchLanes];
};

void splitExponents(const Number* e, std::size_t count, ExponentDigits* out) {
  for (int i = 0; i < windowCount; ++i)
    for (std::size_t lane = 0; lane < batchLanes; ++lane)
      out->d[i][lane] = lane < count ? number::digitOf(e[lane], i) : 0;
}

DHGREET_BATCH_TARGET inline V load(const std::uint64_t* p) { return _mm512_load_si512(p); }
DHGREET_BATCH_TARGET inline void store(std::uint64_t* p, V v) { _mm512_store_si512(p, v); }
DHGREET_BATCH_TARGET inline V broadcast(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
DHGREET_BATCH_TARGET inline V mulLow(V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); }
DHGREET_BATCH_TARGET inline V mulHigh(V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); }

// out = a b / R mod m in every lane (almost: below 2m given a, b below 2m);
// b is ignored when `square` (out = a a / R). out may alias a or b.
//
// t holds the 30 digit positions of the product, each an unsettled 64-bit
// sum (at most about 2^59, far from overflowing). Reduction step i adds
// q m 2^(52 i) with q = t_i (-m^-1) mod 2^52, which clears t_i's low 52
// bits, and moves t_i's high bits up; the result is t_15 .. t_29, settled
// at the end.
template <bool square>
DHGREET_BATCH_TARGET inline void multiply(Lanes* out, const Lanes& a, const Lanes& b, const Constants& c) {
  V t[2 * digitCount];
  const V zero = _mm512_setzero_si512();
#pragma GCC unroll 32
  for (auto& x : t) x = zero;
  if constexpr (square) {
#pragma GCC unroll 16
    for (int i = 0; i < digitCount; ++i) {
      const V ai = load(a.d[i]);
#pragma GCC unroll 16
      for (int j = i + 1; j < digitCount; ++j) {
        const V aj = load(a.d[j]);
        t[i + j] = mulLow(t[i + j], ai, aj);
        t[i + j + 1] = mulHigh(t[i + j + 1], ai, aj);
      }
    }
#pragma GCC unroll 32
    for (auto& x : t) x = _mm512_add_epi64(x, x);
#pragma GCC unroll 16
    for (int i = 0; i < digitCount; ++i) {
      const V ai = load(a.d[i]);
      t[2 * i] = mulLow(t[2 * i], ai, ai);
      t[2 * i + 1] = mulHigh(t[2 * i + 1], ai, ai);
    }
  } else {
#pragma GCC unroll 16
    for (int i = 0; i < digitCount; ++i) {
      const V bi = load(b.d[i]);
#pragma GCC unroll 16
      for (int j = 0; j < digitCount; ++j) {
        const V aj = load(a.d[j]);
        t[i + j] = mulLow(t[i + j], aj, bi);
        t[i + j + 1] = mulHigh(t[i + j + 1], aj, bi);
      }
    }
  }
  const V factor = broadcast(c.factor);
#pragma GCC unroll 16
  for (int i = 0; i < digitCount; ++i) {
    const V q = mulLow(zero, t[i], factor);
#pragma GCC unroll 16
    for (int j = 0; j < digitCount; ++j) {
      const V mj = broadcast(c.m[j]);
      t[i + j] = mulLow(t[i + j], mj, q);
      t[i + j + 1] = mulHigh(t[i + j + 1], mj, q);
    }
    t[i + 1] = _mm512_add_epi64(t[i + 1], _mm512_srli_epi64(t[i], digitBits));
  }
  const V mask = broadcast(digitMask);
#pragma GCC unroll 16
  for (int i = digitCount; i < 2 * digitCount; ++i) {
    if (i + 1 < 2 * digitCount) t[i + 1] = _mm512_add_epi64(t[i + 1], _mm512_srli_epi64(t[i], digitBits));
    store(out->d[i - digitCount], _mm512_and_si512(t[i], mask));
  }
}

// The same number in every lane.
DHGREET_BATCH_TARGET inline void spread(Lanes* out, const Digits& x) {
#pragma GCC unroll 16
  for (int k = 0; k < digitCount; ++k) store(out->d[k], broadcast(x[k]));
}

// out = table[digit] lane by lane, digit taken from `digits`: every entry
// is read, and each lane keeps the one its digit names.
DHGREET_BATCH_TARGET inline void select(Lanes* out, const Lanes* table, const std::uint64_t* digits) {
  V acc[digitCount];
  const V wanted = load(digits);
#pragma GCC unroll 16
  for (auto& a : acc) a = _mm512_setzero_si512();
  for (int j = 0; j < windowEntries; ++j) {
    const __mmask8 hit = _mm512_cmpeq_epu64_mask(wanted, broadcast(static_cast<std::uint64_t>(j)));
#pragma GCC unroll 16
    for (int k = 0; k < digitCount; ++k) acc[k] = _mm512_mask_mov_epi64(acc[k], hit, load(table[j].d[k]));
  }
#pragma GCC unroll 16
  for (int k = 0; k < digitCount; ++k) store(out->d[k], acc[k]);
}

// The same from a row of the generator's table, whose entries are single
// numbers: digit k of the 32 entries is four registers, two permutes pick
// in each lane the one of entries 0-15 and of 16-31 that the low four bits
// of its digit name, and the fifth bit chooses between them. The loads are
// the whole row whatever the digits, and a permute takes the same time
// whatever its indices: the digits steer no address and no branch. This
// costs some 100 instructions a row, against some 500 for a masked scan
// of 32 entries.
static_assert(windowEntries == 32, "four registers of eight entries per digit");
DHGREET_BATCH_TARGET inline void selectShared(Lanes* out, const GeneratorRow& row, const std::uint64_t* digits) {
  const V wanted = load(digits);
  const __mmask8 upper = _mm512_test_epi64_mask(wanted, broadcast(16));
#pragma GCC unroll 16
  for (int k = 0; k < digitCount; ++k) {
    const std::uint64_t* d = row.d[k];
    const V low = _mm512_permutex2var_epi64(load(d), wanted, load(d + 8));
    const V high = _mm512_permutex2var_epi64(load(d + 16), wanted, load(d + 24));
    store(out->d[k], _mm512_mask_blend_epi64(upper, low, high));
  }
}

// Out of Montgomery form into out[0 .. count): a R^-1 mod m is at most m
// (a < 2m < R), and one masked subtraction per lane (reduceOnce, plain
// x86-64) removes m.
DHGREET_BATCH_TARGET void leave(const Lanes& a, Number* out, std::size_t count) {
  Lanes unit{}, r;
  for (std::size_t lane = 0; lane < batchLanes; ++lane) unit.d[0][lane] = 1;
  multiply<false>(&r, a, unit, constants);
  for (std::size_t lane = 0; lane < count; ++lane)
    out[lane] = reduceOnce(number::fromDigits(&r.d[0][lane], digitCount, batchLanes));
  wipe(&r, sizeof r);
}

}  // namespace

DHGREET_BATCH_TARGET void powerModM(const Number* x, const Number* e, Number* out, std::size_t count) {
  const Constants& c = constants;
  Lanes table[windowEntries], base{}, acc, entry;
  ExponentDigits digits;
  for (std::size_t lane = 0; lane < count; ++lane) {
    const Digits d = digitsOf(x[lane].limb);
    for (int k = 0; k < digitCount; ++k) base.d[k][lane] = d[k];
  }
  splitExponents(e, count, &digits);
  spread(&table[0], c.rModM);
  spread(&entry, c.r2ModM);
  multiply<false>(&table[1], base, entry, c);
  for (int j = 2; j < windowEntries; ++j) multiply<false>(&table[j], table[j - 1], table[1], c);
  select(&acc, table, digits.d[windowCount - 1]);
  for (int i = windowCount - 2; i >= 0; --i) {
    for (int s = 0; s < windowBits; ++s) multiply<true>(&acc, acc, acc, c);
    select(&entry, table, digits.d[i]);
    multiply<false>(&acc, acc, entry, c);
  }
  leave(acc, out, count);
  wipe(table, sizeof table);
  wipe(&base, sizeof base);
  wipe(&acc, sizeof acc);
  wipe(&entry, sizeof entry);
  wipe(&digits, sizeof digits);
}

DHGREET_BATCH_TARGET void generatorPowerModM(const Number* e, Number* out, std::size_t count) {
  const Constants& c = constants;
  const GeneratorRow* rows = generatorTable().rows.data();
  Lanes acc, entry;
  ExponentDigits digits;
  splitExponents(e, count, &digits);
  selectShared(&acc, rows[0], digits.d[0]);
  for (int i = 1; i < windowCount; ++i) {
    selectShared(&entry, rows[i], digits.d[i]);
    multiply<false>(&acc, acc, entry, c);
  }
  leave(acc, out, count);
  wipe(&acc, sizeof acc);
  wipe(&entry, sizeof entry);
  wipe(&digits, sizeof digits);
}

}  // namespace dhgreet::power_internal::batch

#else  // no IFMA kernels: batchesPay() is false and nothing below runs.

namespace dhgreet::power_internal::batch {
void powerModM(const Number*, const Number*, Number*, std::size_t) {}
void generatorPowerModM(const Number*, Number*, std::size_t) {}
}  // namespace dhgreet::power_internal::batch

#endif

namespace dhgreet {
namespace {

// A pass of the batch kernel costs about the same for any number of lanes:
// below these counts the single kernels, one input after the other, cost
// less (bench/README.md: a pass of A^b costs as much as 2.1 single ones, a
// pass of g^b as much as 4.4).
constexpr std::size_t powerBatchFrom = 3;
constexpr std::size_t generatorBatchFrom = 5;

}  // namespace

bool batchesPay() {
#if defined(DHGREET_HAVE_IFMA) && defined(__x86_64__)
  return power_internal::activePath() == power_internal::Path::ifma;
#else
  return false;
#endif
}

void powerModBatch(std::span<const Number> x, std::span<const Number> e, std::span<Number> out) {
  const bool together = batchesPay();
  for (std::size_t start = 0; start < x.size(); start += batchLanes) {
    const std::size_t count = std::min(batchLanes, x.size() - start);
    if (!together || count < powerBatchFrom) {
      for (std::size_t i = start; i < start + count; ++i) out[i] = powerMod(x[i], e[i]);
      continue;
    }
#if defined(DHGREET_HAVE_IFMA) && defined(__x86_64__)
    Number reduced[batchLanes], residues[batchLanes];
    for (std::size_t i = 0; i < count; ++i) reduced[i] = power_internal::reduceModM(x[start + i]);
    power_internal::batch::powerModM(reduced, &e[start], residues, count);
    for (std::size_t i = 0; i < count; ++i) out[start + i] = power_internal::joinModP(x[start + i], e[start + i], residues[i]);
#endif
  }
}

void generatorPowerBatch(std::span<const Number> e, std::span<Number> out) {
  const bool together = batchesPay();
  for (std::size_t start = 0; start < e.size(); start += batchLanes) {
    const std::size_t count = std::min(batchLanes, e.size() - start);
    if (!together || count < generatorBatchFrom) {
      for (std::size_t i = start; i < start + count; ++i) out[i] = generatorPower(e[i]);
      continue;
    }
#if defined(DHGREET_HAVE_IFMA) && defined(__x86_64__)
    Number residues[batchLanes];
    power_internal::batch::generatorPowerModM(&e[start], residues, count);
    for (std::size_t i = 0; i < count; ++i) out[start + i] = power_internal::joinModP(generator, e[start + i], residues[i]);
#endif
  }
}

}  // namespace dhgreet
