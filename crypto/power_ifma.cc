// The residue modulo m = p/4 with AVX-512 IFMA (vpmadd52luq/vpmadd52huq:
// 52 x 52-bit multiply-accumulate on every 64-bit lane).
//
// Numbers are 16 digits of 52 bits (832 bits), one digit per lane. The
// reduction works modulo m' = m k, k = -m^-1 mod 2^52, a multiple of m
// with m' = -1 mod 2^52, so that each Montgomery step's quotient digit is
// the low digit itself rather than a product: that takes a multiplication
// off the one dependency chain of the loop. With R = 2^832 > 4m' the
// almost-Montgomery product of a, b < 2m' stays below 2m' with no
// subtraction, so no step depends on the values. Only the last step,
// out of Montgomery form, reduces modulo m itself (its result is at most m)
// and one masked subtraction brings it below m.
//
// The variable base uses a 5-bit window over a table of 32 powers built per
// call; the generator a table of its powers for every 5-bit digit position,
// built on first use. Every table read scans the whole table (or row)
// under masks, and the exponent is read at positions that depend on the
// digit index only. The constants (m, m', R and R^2 modulo m') are the
// compiler's, and so are their checks.
//
// Every function that uses the instructions carries a target attribute, so
// the rest of the program is compiled for plain x86-64 and this code runs
// only where supported() said so.
#include "crypto/power_internal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include <gmp.h>

#include "crypto/consttime.h"
#include "crypto/number.h"
#include "crypto/ifma_intrinsics.h"

#define DHGREET_IFMA_TARGET DHGREET_IFMA_FUNCTION("avx512f,avx512vl,avx512ifma")

namespace dhgreet::power_internal::ifma {
namespace {

using number::digitBits;
using number::digitMask;
constexpr int digitCount = 16;
constexpr int montgomeryBits = digitBits * digitCount;  // R = 2^832

using u128 = unsigned __int128;

// A number in radix 2^52, least significant digit first, each below 2^52.
struct alignas(64) Digits {
  std::uint64_t d[digitCount];
};

// 16 lanes as two 512-bit registers or four 256-bit ones (AVX-512VL): the
// same instructions either way; the choice is measured in bench/README.md.
struct Wide {
  using V = __m512i;
  static constexpr int lanes = 8;
  using Mask = __mmask8;
  DHGREET_IFMA_TARGET static V load(const std::uint64_t* p) { return _mm512_load_si512(p); }
  DHGREET_IFMA_TARGET static void store(std::uint64_t* p, V v) { _mm512_store_si512(p, v); }
  DHGREET_IFMA_TARGET static V zero() { return _mm512_setzero_si512(); }
  DHGREET_IFMA_TARGET static V broadcast(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  DHGREET_IFMA_TARGET static V add(V a, V b) { return _mm512_add_epi64(a, b); }
  DHGREET_IFMA_TARGET static V both(V a, V b) { return _mm512_and_si512(a, b); }
  DHGREET_IFMA_TARGET static V shiftRight52(V a) { return _mm512_srli_epi64(a, digitBits); }
  DHGREET_IFMA_TARGET static V mulLow(V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); }
  DHGREET_IFMA_TARGET static V mulHigh(V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); }
  // Lanes 1.. of lo, then lane 0 of hi: one lane down across two registers.
  DHGREET_IFMA_TARGET static V down(V hi, V lo) { return _mm512_alignr_epi64(hi, lo, 1); }
  // Lane lanes-1 of lo, then lanes ..lanes-2 of hi: one lane up.
  DHGREET_IFMA_TARGET static V up(V hi, V lo) { return _mm512_alignr_epi64(hi, lo, lanes - 1); }
  DHGREET_IFMA_TARGET static Mask above(V a, V b) { return _mm512_cmpgt_epu64_mask(a, b); }
  DHGREET_IFMA_TARGET static Mask equal(V a, V b) { return _mm512_cmpeq_epu64_mask(a, b); }
  DHGREET_IFMA_TARGET static V addWhere(V a, Mask k, V b) { return _mm512_mask_add_epi64(a, k, a, b); }
  DHGREET_IFMA_TARGET static V pickWhere(V a, Mask k, V b) { return _mm512_mask_mov_epi64(a, k, b); }
  DHGREET_IFMA_TARGET static std::uint64_t lane1(V a) {
    return static_cast<std::uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(a), 1));
  }
};

#if defined(DHGREET_IFMA_NARROW)
struct Narrow {
  using V = __m256i;
  static constexpr int lanes = 4;
  using Mask = __mmask8;
  DHGREET_IFMA_TARGET static V load(const std::uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  DHGREET_IFMA_TARGET static void store(std::uint64_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
  DHGREET_IFMA_TARGET static V zero() { return _mm256_setzero_si256(); }
  DHGREET_IFMA_TARGET static V broadcast(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  DHGREET_IFMA_TARGET static V add(V a, V b) { return _mm256_add_epi64(a, b); }
  DHGREET_IFMA_TARGET static V both(V a, V b) { return _mm256_and_si256(a, b); }
  DHGREET_IFMA_TARGET static V shiftRight52(V a) { return _mm256_srli_epi64(a, digitBits); }
  DHGREET_IFMA_TARGET static V mulLow(V acc, V a, V b) { return _mm256_madd52lo_epu64(acc, a, b); }
  DHGREET_IFMA_TARGET static V mulHigh(V acc, V a, V b) { return _mm256_madd52hi_epu64(acc, a, b); }
  DHGREET_IFMA_TARGET static V down(V hi, V lo) { return _mm256_alignr_epi64(hi, lo, 1); }
  DHGREET_IFMA_TARGET static V up(V hi, V lo) { return _mm256_alignr_epi64(hi, lo, lanes - 1); }
  DHGREET_IFMA_TARGET static Mask above(V a, V b) { return _mm256_cmpgt_epu64_mask(a, b); }
  DHGREET_IFMA_TARGET static Mask equal(V a, V b) { return _mm256_cmpeq_epu64_mask(a, b); }
  DHGREET_IFMA_TARGET static V addWhere(V a, Mask k, V b) { return _mm256_mask_add_epi64(a, k, a, b); }
  DHGREET_IFMA_TARGET static V pickWhere(V a, Mask k, V b) { return _mm256_mask_mov_epi64(a, k, b); }
  DHGREET_IFMA_TARGET static std::uint64_t lane1(V a) {
    return static_cast<std::uint64_t>(_mm_extract_epi64(_mm256_castsi256_si128(a), 1));
  }
};
#endif

// 512-bit registers: as fast as 256-bit ones for one product and 20 %
// faster for two interleaved ones (bench/README.md). Narrow stays for that
// comparison (DHGREET_IFMA_NARROW).
#if defined(DHGREET_IFMA_NARROW)
using W = Narrow;
#else
using W = Wide;
#endif
constexpr int regs = digitCount / W::lanes;
constexpr unsigned laneBits = (1u << W::lanes) - 1;

// The two moduli the products work with, as types, so that the shortcut
// for m' cannot be used with a modulus it does not fit. Each says how a
// Montgomery step finds its quotient digit y from x, the exact value of
// the accumulator's lowest position, and the carry out of that position
// once y m0 is added: (m0 y + x) >> 52.
//
// m' = m k, k = -m^-1 mod 2^52: its low digit m0 is 2^52 - 1 = -1 mod 2^52,
// so y = x mod 2^52 with no product, and since x = 2^52 (x >> 52) + y,
// m0 y + x = 2^52 (y + (x >> 52)). Only the compiler makes one, and it
// refuses any other low digit.
class FriendlyModulus {
 public:
  consteval explicit FriendlyModulus(const Digits& digits) : digits_(digits) {
    if (digits.d[0] != digitMask) throw "FriendlyModulus: the low digit must be 2^52 - 1";
  }
  const Digits& digits() const { return digits_; }
  static std::uint64_t quotient(std::uint64_t x) { return x & digitMask; }
  static std::uint64_t carry(std::uint64_t x, std::uint64_t y) { return y + (x >> digitBits); }

 private:
  Digits digits_;
};

// Any odd modulus, with factor = -modulus^-1 mod 2^52.
class GeneralModulus {
 public:
  constexpr GeneralModulus(const Digits& digits, std::uint64_t factor) : digits_(digits), factor_(factor) {}
  const Digits& digits() const { return digits_; }
  std::uint64_t quotient(std::uint64_t x) const { return (x * factor_) & digitMask; }
  std::uint64_t carry(std::uint64_t x, std::uint64_t y) const {
    return static_cast<std::uint64_t>((static_cast<u128>(digits_.d[0]) * y + x) >> digitBits);
  }

 private:
  Digits digits_;
  std::uint64_t factor_;
};

// The reader of every table: out = table[index], reading every entry and
// keeping one under masks, so that neither branches nor addresses depend
// on the index.
struct Scan;
template <std::size_t count>
using Entries = ct::Table<Digits, count, Scan>;

struct Scan {
  template <std::size_t count>
  DHGREET_IFMA_TARGET __attribute__((always_inline)) static void select(Digits* out, const Entries<count>& table,
                                                                         std::uint64_t index) {
    using V = typename W::V;
    V acc[regs];
    for (auto& a : acc) a = W::zero();
    const V wanted = W::broadcast(index);
    for (std::size_t j = 0; j < count; ++j) {
      const auto hit = W::equal(W::broadcast(static_cast<std::uint64_t>(j)), wanted);
      for (int k = 0; k < regs; ++k)
        acc[k] = W::pickWhere(acc[k], hit, W::load(table.entries_[j].d + k * W::lanes));
    }
    for (int k = 0; k < regs; ++k) W::store(out->d + k * W::lanes, acc[k]);
  }
};

using number::digitOf;
using number::windowCount;
using number::windowEntries;

// The variable base's window: 5 bits (31 products for the table, 153 in
// the loop) measured 3 to 6 % faster than 4 or 6 bits.
constexpr int baseBits = 5;
constexpr int baseEntries = 1 << baseBits;
constexpr int baseDigits = (768 + baseBits - 1) / baseBits;

// The digits of a number given as limbs; bits past 832 dropped.
template <std::size_t N>
constexpr Digits digitsOf(const std::array<mp_limb_t, N>& limbs) {
  Digits out{};
  number::toDigits(limbs.data(), static_cast<int>(N), out.d, digitCount);
  return out;
}

struct Constants {
  GeneralModulus m;    // m = p/4
  FriendlyModulus mk;  // m' = m k
  Digits rModMk;       // R mod m': 1 in Montgomery form
  Digits r2ModMk;      // R^2 mod m'
  Digits unit;         // the number 1
};

constexpr auto mLimbs = number::quarterModulus().limb;
constexpr std::uint64_t factor = number::negatedInverse(mLimbs[0]) & digitMask;  // k = -m^-1 mod 2^52
constexpr auto mkLimbs = number::times(mLimbs, factor);
static_assert(number::bitLength(mkLimbs) + 2 < montgomeryBits, "the products rely on R > 4m'");
constexpr auto rModMk = number::powerOfTwoMod(mkLimbs, montgomeryBits);
constexpr auto r2ModMk = number::powerOfTwoMod(mkLimbs, 2 * montgomeryBits);

constexpr Constants constants{GeneralModulus(digitsOf(mLimbs), factor), FriendlyModulus(digitsOf(mkLimbs)),
                              digitsOf(rModMk), digitsOf(r2ModMk), Digits{{1}}};

// The generator's table: entry j of row i is g^(j 2^(5i)) R mod m'.
using GeneratorRows = std::vector<Entries<windowEntries>>;

// The generator's table, built on first use (prepare() or the first
// generatorPowerModM), so that a process that never calls it never pays;
// out of line, so that the division check knows it by name (the mpz
// arithmetic under it divides, on public values).
[[gnu::noinline]] GeneratorRows buildRows() {
  std::vector<power_internal::TablePowerRow> powers = power_internal::generatorPowers(mkLimbs, montgomeryBits);
  DHGREET_IFMA_UNPOISON(powers.data(), powers.size() * sizeof powers[0]);
  GeneratorRows rows(windowCount);
  for (int row = 0; row < windowCount; ++row)
    for (int j = 0; j < windowEntries; ++j) rows[row].put(j, digitsOf(powers[row][j]));
  return rows;
}

std::atomic<bool> rowsBuilt{false};

const GeneratorRows& generatorRows() {
  static const GeneratorRows built = [] {
    GeneratorRows rows = buildRows();
    rowsBuilt.store(true);
    return rows;
  }();
  return built;
}

using V = typename W::V;
// A product before its carries are settled: 16 lanes, one digit position
// each, every lane below 2^58 (see multiplySteps).
using Lanes = V[regs];

// The digit-serial part of N independent almost-Montgomery products,
// acc[j] = a[j] b[j] / R mod m (below 2 mod, for a, b below 2 mod), with
// the lanes left unsettled. The chains of the N products interleave and
// fill the multiplier.
//
// Step i adds b_i a and y_i mod to the accumulator and shifts it down one
// lane, dropping lane 0. The quotient digit y_i comes from the scalar x,
// the exact value of the lowest position; x for the next position is built
// from lane 1 as it stood before this step's multiples of the modulus were
// added, plus those multiples' share computed in scalar, so that the loop
// does not wait for a vector round trip per digit.
//
// Invariants, where the code relies on them:
// - Lane bound: a, b and mod have digits below 2^52, so every product half
//   is below 2^52. A lane that ends at position k took lo(m y) in 15 - k
//   steps and lo(a b_i+1), hi(a b_i), hi(m y) in 16 - k (less one term in
//   the last step): at most 62 terms, so every lane stays below 2^58 and
//   none of the 64-bit additions can wrap.
// - Dropping lane 0: y makes the lowest position's value x + lo(m0 y) a
//   multiple of 2^52, so its low digit is zero; its high part, the carry
//   (x + lo(m0 y)) >> 52, is what the vector lacks after the shift. The
//   scalar x of the next position includes it (mod.carry(), which also
//   counts hi(m0 y), the part the vector does have), so the vector is only
//   ever short of the one carry out of the last position dropped, and the
//   last step adds that carry to lane 0.
template <int N, class Modulus>
DHGREET_IFMA_TARGET __attribute__((always_inline)) inline void multiplySteps(Lanes* acc, const Digits* const* a,
                                                                             const Digits* const* b,
                                                                             const Modulus& mod) {
  V mv[regs], av[N][regs];
  std::uint64_t x[N], a0[N];
  const Digits& md = mod.digits();
  const std::uint64_t m0 = md.d[0], m1 = md.d[1];
  for (int k = 0; k < regs; ++k) mv[k] = W::load(md.d + k * W::lanes);
  for (int j = 0; j < N; ++j) {
    const V b0 = W::broadcast(b[j]->d[0]);
    for (int k = 0; k < regs; ++k) {
      av[j][k] = W::load(a[j]->d + k * W::lanes);
      acc[j][k] = W::mulLow(W::zero(), av[j][k], b0);
    }
    a0[j] = a[j]->d[0];
    x[j] = (a0[j] * b[j]->d[0]) & digitMask;
  }
  for (int i = 0; i < digitCount; ++i) {
    for (int j = 0; j < N; ++j) {
      const std::uint64_t bi = b[j]->d[i];
      const std::uint64_t y = mod.quotient(x[j]);
      const V bv = W::broadcast(bi), yv = W::broadcast(y);
      const std::uint64_t u = W::lane1(acc[j][0]);
      // The products with a do not depend on y: the high halves of a bi
      // and the low halves of a b(i+1) are summed off the chain, which
      // then holds one multiply-add, one lane shift and one addition.
      V side[regs];
      if (i + 1 < digitCount) {
        const V bn = W::broadcast(b[j]->d[i + 1]);
        for (int k = 0; k < regs; ++k) side[k] = W::mulLow(W::zero(), av[j][k], bn);
      } else {
        for (int k = 0; k < regs; ++k) side[k] = W::zero();
      }
      for (int k = 0; k < regs; ++k) side[k] = W::mulHigh(W::mulHigh(side[k], av[j][k], bv), mv[k], yv);
      for (int k = 0; k < regs; ++k) acc[j][k] = W::mulLow(acc[j][k], mv[k], yv);
      for (int k = 0; k + 1 < regs; ++k) acc[j][k] = W::add(W::down(acc[j][k + 1], acc[j][k]), side[k]);
      acc[j][regs - 1] = W::add(W::down(W::zero(), acc[j][regs - 1]), side[regs - 1]);
      if (i + 1 < digitCount) {
        // The next position: lane 1, the high half of a0 bi, the low half
        // of a0 b(i+1), the low half of m1 y, and the carry out of this
        // position with the high half of m0 y.
        const std::uint64_t high = static_cast<std::uint64_t>((static_cast<u128>(a0[j]) * bi) >> digitBits);
        const std::uint64_t next = (a0[j] * b[j]->d[i + 1]) & digitMask;
        x[j] = u + high + next + ((m1 * y) & digitMask) + mod.carry(x[j], y);
      } else {
        // The one carry the vector lacks (see above).
        const std::uint64_t carry = (x[j] + ((m0 * y) & digitMask)) >> digitBits;
        acc[j][0] = W::addWhere(acc[j][0], 1, W::broadcast(carry));
      }
    }
  }
}

// Settles the carries: on return every lane is below 2^52 and the lanes
// are the digits of the same number. Needs every lane below 2^58 and the
// number below 2^832, so that no carry leaves the top lane; a product of
// multiplySteps is below 2 mod < R/2.
//
// One pass moves each lane's excess (below 2^6) into the lane above; a lane
// is then either below 2^52 or at most 2^52 + 62, which generates a carry
// of one. A lane of all ones (2^52 - 1) passes a carry on. The carry into
// every lane then comes from one addition on the masks, as in a
// carry-lookahead adder: (propagate + 2 generate) ^ propagate. No branch,
// and the carry out of the top (bit 16 of that sum) is zero as said.
DHGREET_IFMA_TARGET __attribute__((always_inline)) inline void settle(Lanes& acc) {
  const V maskv = W::broadcast(digitMask), onev = W::broadcast(1);
  V carries[regs];
  for (int k = 0; k < regs; ++k) {
    carries[k] = W::shiftRight52(acc[k]);
    acc[k] = W::both(acc[k], maskv);
  }
  for (int k = regs - 1; k > 0; --k) acc[k] = W::add(acc[k], W::up(carries[k], carries[k - 1]));
  acc[0] = W::add(acc[0], W::up(carries[0], W::zero()));
  unsigned generate = 0, propagate = 0;
  // Unrolled in every build (GCC leaves this loop rolled when the lanes are
  // emulated), so that the emulated kernels keep the shipped loops.
#pragma GCC unroll 4
  for (int k = 0; k < regs; ++k) {
    generate |= static_cast<unsigned>(W::above(acc[k], maskv)) << (k * W::lanes);
    propagate |= static_cast<unsigned>(W::equal(acc[k], maskv)) << (k * W::lanes);
  }
  const unsigned carried = (propagate + (generate << 1)) ^ propagate;
  for (int k = 0; k < regs; ++k) {
    const auto lanes = static_cast<typename W::Mask>((carried >> (k * W::lanes)) & laneBits);
    acc[k] = W::both(W::addWhere(acc[k], lanes, onev), maskv);
  }
}

// out[j] = a[j] b[j] / R mod m (below 2 mod, for a, b below 2 mod), for N
// independent products at once. out may alias a or b.
template <int N, class Modulus>
DHGREET_IFMA_TARGET __attribute__((always_inline)) inline void multiply(Digits* const* out, const Digits* const* a,
                                                                        const Digits* const* b, const Modulus& mod) {
  Lanes acc[N];
  multiplySteps<N>(acc, a, b, mod);
  for (int j = 0; j < N; ++j) {
    settle(acc[j]);
    for (int k = 0; k < regs; ++k) W::store(out[j]->d + k * W::lanes, acc[j][k]);
  }
}

template <class Modulus>
DHGREET_IFMA_TARGET __attribute__((always_inline)) inline void multiply1(Digits* out, const Digits& a, const Digits& b,
                                                                         const Modulus& mod) {
  Digits* o[1] = {out};
  const Digits* x[1] = {&a};
  const Digits* y[1] = {&b};
  multiply<1>(o, x, y, mod);
}

// From Montgomery form modulo m' to the residue below m: a R^-1 mod m is at
// most m (a < 2m' < R), and one masked subtraction (reduceOnce, plain
// x86-64) removes m.
DHGREET_IFMA_TARGET Number leave(const Digits& a) {
  Digits r;
  multiply1(&r, a, constants.unit, constants.m);
  const Number value = number::fromDigits(r.d, digitCount);
  wipe(&r, sizeof r);
  return reduceOnce(value);
}

}  // namespace

bool supported() {
#if defined(DHGREET_IFMA_EMULATED)
  return true;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512ifma");
#endif
}

void prepare() { (void)generatorRows(); }
bool prepared() { return rowsBuilt.load(); }

DHGREET_IFMA_TARGET Number powerModM(const Number& x, const Number& e) {
  const Constants& c = constants;
  Entries<baseEntries> table;
  Digits acc, entry, first;
  Digits base = digitsOf(x.limb);
  table.put(0, c.rModMk);
  multiply1(&first, base, c.r2ModMk, c.mk);
  table.put(1, first);
  entry = first;
  for (int j = 2; j < baseEntries; ++j) {
    multiply1(&entry, entry, first, c.mk);
    table.put(j, entry);
  }
  Scan::select(&acc, table, digitOf<baseBits>(e, baseDigits - 1));
  for (int i = baseDigits - 2; i >= 0; --i) {
    for (int s = 0; s < baseBits; ++s) multiply1(&acc, acc, acc, c.mk);
    Scan::select(&entry, table, digitOf<baseBits>(e, i));
    multiply1(&acc, acc, entry, c.mk);
  }
  Number out = leave(acc);
  table.clear();
  wipe(&acc, sizeof acc);
  wipe(&entry, sizeof entry);
  wipe(&base, sizeof base);
  wipe(&first, sizeof first);
  return out;
}

DHGREET_IFMA_TARGET Number generatorPowerModM(const Number& e) {
  const Constants& c = constants;
  const GeneratorRows& rows = generatorRows();
  // The rows split in parts whose products are independent chains,
  // multiplied side by side: two chains fill the multiplier (three or four
  // measured within the noise of two).
  constexpr int chains = 2;
  constexpr int part = (windowCount + chains - 1) / chains;
  Digits acc[chains], entry[chains];
  Digits* o[chains];
  const Digits* x[chains];
  const Digits* y[chains];
  for (int k = 0; k < chains; ++k) {
    Scan::select(&acc[k], rows[k * part], digitOf(e, k * part));
    o[k] = &acc[k];
    x[k] = &acc[k];
    y[k] = &entry[k];
  }
  for (int i = 1; i < part; ++i) {
    for (int k = 0; k < chains; ++k) {
      const int row = k * part + i;
      if (row < windowCount) {
        Scan::select(&entry[k], rows[row], digitOf(e, row));
      } else {
        entry[k] = c.rModMk;
      }
    }
    multiply<chains>(o, x, y, c.mk);
  }
  for (int k = 1; k < chains; ++k) multiply1(&acc[0], acc[0], acc[k], c.mk);
  Number out = leave(acc[0]);
  wipe(acc, sizeof acc);
  wipe(entry, sizeof entry);
  return out;
}

DHGREET_IFMA_TARGET void settleLanes(const std::uint64_t (&in)[16], std::uint64_t (&out)[16]) {
  Digits d;
  for (int i = 0; i < digitCount; ++i) d.d[i] = in[i];
  Lanes acc;
  for (int k = 0; k < regs; ++k) acc[k] = W::load(d.d + k * W::lanes);
  settle(acc);
  for (int k = 0; k < regs; ++k) W::store(d.d + k * W::lanes, acc[k]);
  for (int i = 0; i < digitCount; ++i) out[i] = d.d[i];
}

}  // namespace dhgreet::power_internal::ifma
