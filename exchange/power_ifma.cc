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
// built once at start-up. Every table read scans the whole table (or row)
// under masks, and the exponent is read at positions that depend on the
// digit index only.
//
// Every function that uses the instructions carries a target attribute, so
// the rest of the program is compiled for plain x86-64 and this code runs
// only where supported() said so.
#include "exchange/power_internal.h"

#if defined(__x86_64__)

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gmp.h>
// GCC 12's AVX-512 headers start some results from a self-initialised
// "undefined" register, which its own uninitialised-use warning flags.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define DHGREET_MSAN_UNPOISON(address, size) __msan_unpoison(address, size)
#endif
#endif
#ifndef DHGREET_MSAN_UNPOISON
#define DHGREET_MSAN_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#define DHGREET_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma")))

namespace dhgreet::power_internal::ifma {
namespace {

constexpr int digitBits = 52;
constexpr int digitCount = 16;
constexpr std::uint64_t digitMask = (std::uint64_t{1} << digitBits) - 1;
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

// A modulus and what its Montgomery steps need.
struct Modulus {
  Digits digits;
  std::uint64_t factor;  // -modulus^-1 mod 2^52
};

struct Constants {
  Modulus m;       // m = p/4
  Modulus mk;      // m' = m k, factor 1
  Digits rModMk;   // R mod m': 1 in Montgomery form
  Digits r2ModMk;  // R^2 mod m'
  Digits unit;     // the number 1
  // The generator's table: entry j of row i is g^(j 2^(5i)) R mod m'.
  std::vector<Digits> rows;
};

constexpr int windowBits = 5;
constexpr int windowEntries = 1 << windowBits;
constexpr int windowRows = (768 + windowBits - 1) / windowBits;  // 154

// The variable base's window: 5 bits (31 products for the table, 153 in
// the loop) measured 3 to 6 % faster than 4 or 6 bits.
constexpr int baseBits = 5;
constexpr int baseEntries = 1 << baseBits;
constexpr int baseDigits = (768 + baseBits - 1) / baseBits;

// 64-bit limbs (least significant first) as digits; bits past 832 dropped.
void toDigits(const mp_limb_t* limbs, int count, Digits* out) {
  for (int i = 0; i < digitCount; ++i) {
    const int bit = i * digitBits, word = bit / 64, shift = bit % 64;
    std::uint64_t v = word < count ? limbs[word] >> shift : 0;
    if (shift > 64 - digitBits && word + 1 < count) v |= limbs[word + 1] << (64 - shift);
    out->d[i] = v & digitMask;
  }
}

// The low 768 bits of the digits as a Number.
Number fromDigits(const Digits& in) {
  Number out;
  for (int i = 0; i < digitCount; ++i) {
    const int bit = i * digitBits, word = bit / 64, shift = bit % 64;
    if (word < static_cast<int>(elementLimbs)) out.limb[word] |= in.d[i] << shift;
    if (shift > 64 - digitBits && word + 1 < static_cast<int>(elementLimbs))
      out.limb[word + 1] |= in.d[i] >> (64 - shift);
  }
  return out;
}

void mpzToDigits(const mpz_t x, Digits* out) {
  mp_limb_t limbs[digitCount * digitBits / 64 + 1] = {};
  std::size_t count = 0;
  mpz_export(limbs, &count, -1, sizeof(mp_limb_t), 0, 0, x);
  DHGREET_MSAN_UNPOISON(limbs, sizeof limbs);
  toDigits(limbs, static_cast<int>(sizeof limbs / sizeof limbs[0]), out);
}

std::uint64_t negatedInverse(std::uint64_t low) {
  std::uint64_t inv = low;  // correct to 3 bits for odd values
  for (int i = 0; i < 5; ++i) inv *= 2 - low * inv;
  return (0 - inv) & digitMask;
}

Constants build() {
  Constants c;
  mpz_t m, mk, r, t, base, entry;
  mpz_inits(m, mk, r, t, base, entry, nullptr);
  mpz_import(m, elementLimbs, -1, sizeof(mp_limb_t), 0, 0, modulus.limb.data());
  mpz_fdiv_q_2exp(m, m, 2);
  mpzToDigits(m, &c.m.digits);
  c.m.factor = negatedInverse(c.m.digits.d[0]);
  // k has 52 bits: multiplied in full width, since mpz_mul_ui's unsigned
  // long has 32 bits on Windows.
  mpz_import(t, 1, -1, sizeof c.m.factor, 0, 0, &c.m.factor);
  mpz_mul(mk, m, t);
  mpzToDigits(mk, &c.mk.digits);
  c.mk.factor = 1;
  // The loop relies on m' = -1 mod 2^52 and on R > 4m'.
  if (c.mk.digits.d[0] != digitMask || mpz_sizeinbase(mk, 2) + 2 >= montgomeryBits) std::abort();
  mpz_setbit(r, montgomeryBits);
  mpz_mod(t, r, mk);
  mpzToDigits(t, &c.rModMk);
  mpz_mul(t, t, t);
  mpz_mod(t, t, mk);
  mpzToDigits(t, &c.r2ModMk);
  c.unit = Digits{};
  c.unit.d[0] = 1;

  c.rows.resize(windowRows * windowEntries);
  mpz_set_ui(base, 2);
  for (int row = 0; row < windowRows; ++row) {
    mpz_set_ui(entry, 1);
    for (int j = 0; j < windowEntries; ++j) {
      mpz_mul_2exp(t, entry, montgomeryBits);
      mpz_mod(t, t, mk);
      mpzToDigits(t, &c.rows[row * windowEntries + j]);
      mpz_mul(entry, entry, base);
      mpz_mod(entry, entry, mk);
    }
    mpz_set(base, entry);  // g^(2^(w (row+1)))
  }
  mpz_clears(m, mk, r, t, base, entry, nullptr);
  return c;
}

const Constants& constants() {
  static const Constants built = build();
  return built;
}

// Digit i (w bits) of e; the positions depend on i only.
template <int bits = windowBits>
inline std::uint64_t exponentDigit(const Number& e, int i) {
  const int bit = i * bits, word = bit / 64, shift = bit % 64;
  std::uint64_t v = e.limb[word] >> shift;
  if (shift + bits > 64 && word + 1 < static_cast<int>(elementLimbs)) v |= e.limb[word + 1] << (64 - shift);
  return v & ((1u << bits) - 1);
}

// out[j] = a[j] b[j] / R mod m (almost: below 2 mod, given a, b below
// 2 mod), for N independent products at once: their dependency chains
// interleave and fill the multiplier. out may alias a or b.
//
// The accumulator holds 16 digit positions, shifted down one position per
// digit of b. The quotient digit y of each step comes from the scalar x,
// the exact value of the lowest position; x for the next position is built
// from lane 1 as it stood before this step's multiples of the modulus were
// added, plus those multiples' share computed in scalar, so that the loop
// does not wait for a vector round trip per digit.
template <int N, bool friendly>
DHGREET_IFMA_TARGET inline void multiply(Digits* const* out, const Digits* const* a, const Digits* const* b,
                                         const Modulus& mod) {
  using V = typename W::V;
  V mv[regs], av[N][regs], acc[N][regs];
  std::uint64_t x[N], a0[N];
  const std::uint64_t m0 = mod.digits.d[0], m1 = mod.digits.d[1];
  for (int k = 0; k < regs; ++k) mv[k] = W::load(mod.digits.d + k * W::lanes);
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
      const std::uint64_t y = friendly ? x[j] & digitMask : (x[j] * mod.factor) & digitMask;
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
        // of a0 b(i+1), the low half of m1 y, and the high half of m0 y
        // with the carry out of this position.
        const std::uint64_t high = static_cast<std::uint64_t>((static_cast<u128>(a0[j]) * bi) >> digitBits);
        const std::uint64_t next = (a0[j] * b[j]->d[i + 1]) & digitMask;
        const std::uint64_t carry =
            friendly ? y + (x[j] >> digitBits)  // m0 = 2^52 - 1
                     : static_cast<std::uint64_t>((static_cast<u128>(m0) * y + x[j]) >> digitBits);
        x[j] = u + high + next + ((m1 * y) & digitMask) + carry;
      } else {
        const std::uint64_t carry = (x[j] + ((m0 * y) & digitMask)) >> digitBits;
        acc[j][0] = W::addWhere(acc[j][0], 1, W::broadcast(carry));
      }
    }
  }
  // Normalise: every lane below 2^52. One pass moves each lane's excess up
  // (a lane may then be 2^52 plus a little); the carries that a lane of
  // all ones passes on are then found at once from the masks.
  const V maskv = W::broadcast(digitMask), onev = W::broadcast(1);
  for (int j = 0; j < N; ++j) {
    V carries[regs];
    for (int k = 0; k < regs; ++k) {
      carries[k] = W::shiftRight52(acc[j][k]);
      acc[j][k] = W::both(acc[j][k], maskv);
    }
    for (int k = regs - 1; k > 0; --k) acc[j][k] = W::add(acc[j][k], W::up(carries[k], carries[k - 1]));
    acc[j][0] = W::add(acc[j][0], W::up(carries[0], W::zero()));
    unsigned generate = 0, propagate = 0;
    for (int k = 0; k < regs; ++k) {
      generate |= static_cast<unsigned>(W::above(acc[j][k], maskv)) << (k * W::lanes);
      propagate |= static_cast<unsigned>(W::equal(acc[j][k], maskv)) << (k * W::lanes);
    }
    const unsigned carried = (propagate + (generate << 1)) ^ propagate;
    for (int k = 0; k < regs; ++k) {
      const auto lanes = static_cast<typename W::Mask>((carried >> (k * W::lanes)) & laneBits);
      acc[j][k] = W::both(W::addWhere(acc[j][k], lanes, onev), maskv);
      W::store(out[j]->d + k * W::lanes, acc[j][k]);
    }
  }
}

DHGREET_IFMA_TARGET inline void multiply1(Digits* out, const Digits& a, const Digits& b, const Modulus& mod) {
  Digits* o[1] = {out};
  const Digits* x[1] = {&a};
  const Digits* y[1] = {&b};
  multiply<1, true>(o, x, y, mod);
}

// out = table[index] for a table of count entries: every entry is read and
// masked, so neither branches nor addresses depend on the index.
DHGREET_IFMA_TARGET inline void select(Digits* out, const Digits* table, int count, std::uint64_t index) {
  using V = typename W::V;
  V acc[regs];
  for (auto& a : acc) a = W::zero();
  const V wanted = W::broadcast(index);
  for (int j = 0; j < count; ++j) {
    const auto hit = W::equal(W::broadcast(static_cast<std::uint64_t>(j)), wanted);
    for (int k = 0; k < regs; ++k) acc[k] = W::pickWhere(acc[k], hit, W::load(table[j].d + k * W::lanes));
  }
  for (int k = 0; k < regs; ++k) W::store(out->d + k * W::lanes, acc[k]);
}

// From Montgomery form modulo m' to the residue below m: a R^-1 mod m is at
// most m (a < 2m' < R), and one masked subtraction removes m.
DHGREET_IFMA_TARGET Number leave(const Digits& a, const Constants& c) {
  Digits r;
  Digits* o[1] = {&r};
  const Digits* x[1] = {&a};
  const Digits* y[1] = {&c.unit};
  multiply<1, false>(o, x, y, c.m);
  Number value = fromDigits(r), reduced;
  // value - m, limb by limb, with the borrow kept in a mask.
  const Number mLimbs = fromDigits(c.m.digits);
  mp_limb_t borrow = 0;
  for (std::size_t i = 0; i < elementLimbs; ++i) {
    const u128 d = static_cast<u128>(value.limb[i]) - mLimbs.limb[i] - borrow;
    reduced.limb[i] = static_cast<mp_limb_t>(d);
    borrow = static_cast<mp_limb_t>(d >> 64) & 1;
  }
  const mp_limb_t keep = 0 - borrow;  // all ones when value < m
  for (std::size_t i = 0; i < elementLimbs; ++i)
    value.limb[i] = (value.limb[i] & keep) | (reduced.limb[i] & ~keep);
  wipe(&r, sizeof r);
  wipe(reduced.limb.data(), sizeof reduced.limb);
  return value;
}

}  // namespace

bool supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512ifma");
}

void prepare() { (void)constants(); }

DHGREET_IFMA_TARGET Number powerModM(const Number& x, const Number& e) {
  const Constants& c = constants();
  Digits table[baseEntries], acc, entry, base;
  toDigits(x.limb.data(), static_cast<int>(elementLimbs), &base);
  table[0] = c.rModMk;
  multiply1(&table[1], base, c.r2ModMk, c.mk);
  for (int j = 2; j < baseEntries; ++j) multiply1(&table[j], table[j - 1], table[1], c.mk);
  select(&acc, table, baseEntries, exponentDigit<baseBits>(e, baseDigits - 1));
  for (int i = baseDigits - 2; i >= 0; --i) {
    for (int s = 0; s < baseBits; ++s) multiply1(&acc, acc, acc, c.mk);
    select(&entry, table, baseEntries, exponentDigit<baseBits>(e, i));
    multiply1(&acc, acc, entry, c.mk);
  }
  Number out = leave(acc, c);
  wipe(table, sizeof table);
  wipe(&acc, sizeof acc);
  wipe(&entry, sizeof entry);
  wipe(&base, sizeof base);
  return out;
}

DHGREET_IFMA_TARGET Number generatorPowerModM(const Number& e) {
  const Constants& c = constants();
  const Digits* rows = c.rows.data();
  // The rows split in parts whose products are independent chains,
  // multiplied side by side: two chains fill the multiplier (three or four
  // measured within the noise of two).
  constexpr int chains = 2;
  constexpr int part = (windowRows + chains - 1) / chains;
  Digits acc[chains], entry[chains];
  Digits* o[chains];
  const Digits* x[chains];
  const Digits* y[chains];
  for (int k = 0; k < chains; ++k) {
    select(&acc[k], rows + k * part * windowEntries, windowEntries, exponentDigit(e, k * part));
    o[k] = &acc[k];
    x[k] = &acc[k];
    y[k] = &entry[k];
  }
  for (int i = 1; i < part; ++i) {
    for (int k = 0; k < chains; ++k) {
      const int row = k * part + i;
      if (row < windowRows) {
        select(&entry[k], rows + row * windowEntries, windowEntries, exponentDigit(e, row));
      } else {
        entry[k] = c.rModMk;
      }
    }
    multiply<chains, true>(o, x, y, c.mk);
  }
  for (int k = 1; k < chains; ++k) multiply1(&acc[0], acc[0], acc[k], c.mk);
  Number out = leave(acc[0], c);
  wipe(acc, sizeof acc);
  wipe(entry, sizeof entry);
  return out;
}

}  // namespace dhgreet::power_internal::ifma

#else  // not x86-64: no kernels; supported() is false and nothing else runs.

namespace dhgreet::power_internal::ifma {
bool supported() { return false; }
void prepare() {}
Number powerModM(const Number&, const Number&) { return Number{}; }
Number generatorPowerModM(const Number&) { return Number{}; }
}  // namespace dhgreet::power_internal::ifma

#endif
