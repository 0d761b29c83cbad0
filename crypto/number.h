// Number helpers shared by the exponentiation paths (power.cc, power_ifma.cc,
// power_batch.cc): m = p/4 and the Montgomery constants derived from it, the
// 5-bit digits of an exponent, and numbers in radix 2^52.
//
// All of it is constexpr, plain C++: no target attribute and no inline
// assembly, so that an AVX-512 function of a kernel may inline it and a copy
// the compiler emits out of line is plain x86-64 like its other callers. The
// consteval functions run in the compiler only; their branches are on
// constants.
#ifndef DHGREET_CRYPTO_NUMBER_H_
#define DHGREET_CRYPTO_NUMBER_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "crypto/consttime.h"
#include "crypto/group.h"

namespace dhgreet::number {

// m = p / 4.
consteval Number quarterModulus() {
  const Number p = Number::fromHex(modulusHex);
  Number m;
  for (std::size_t i = 0; i < elementLimbs; ++i)
    m.limb[i] = (p.limb[i] >> 2) | (i + 1 < elementLimbs ? p.limb[i + 1] << 62 : 0);
  return m;
}
static_assert((Number::fromHex(modulusHex).limb[0] & 3) == 0, "p must be a multiple of 4");
static_assert((quarterModulus().limb[0] & 1) == 1, "p / 4 must be odd: Montgomery arithmetic needs it");

// -x^-1 mod 2^64 for odd x, by Newton's iteration: x is its own inverse to
// 3 bits, and each step doubles the correct bits.
constexpr std::uint64_t negatedInverse(std::uint64_t x) {
  std::uint64_t inverse = x;
  for (int i = 0; i < 5; ++i) inverse *= 2 - x * inverse;
  return 0 - inverse;
}

// --- Exponent digits. Every path reads the exponent in 5-bit digits (the
// generator's tables have a row per digit position).
inline constexpr int windowBits = 5;
inline constexpr int windowEntries = 1 << windowBits;
inline constexpr int windowCount = (768 + windowBits - 1) / windowBits;  // 154

// Digit i (`bits` bits) of e, least significant first. Which limbs it reads
// depends on i only, never on e.
template <int bits = windowBits>
constexpr std::uint64_t digitOf(const Number& e, int i) {
  const int bit = i * bits, word = bit / 64, shift = bit % 64;
  std::uint64_t v = e.limb[word] >> shift;
  if (shift + bits > 64 && word + 1 < static_cast<int>(elementLimbs)) v |= e.limb[word + 1] << (64 - shift);
  return v & ((std::uint64_t{1} << bits) - 1);
}

// --- Radix 2^52, the digits of the IFMA multiply-adds.
inline constexpr int digitBits = 52;
inline constexpr std::uint64_t digitMask = (std::uint64_t{1} << digitBits) - 1;

// The first `count` digits of the number held in limbCount limbs (least
// significant first); bits past them are dropped. Both conversions unroll,
// so that a constant count leaves no loop and no test of a position.
constexpr void toDigits(const mp_limb_t* limbs, int limbCount, std::uint64_t* out, int count) {
#pragma GCC unroll 16
  for (int i = 0; i < count; ++i) {
    const int bit = i * digitBits, word = bit / 64, shift = bit % 64;
    std::uint64_t v = word < limbCount ? limbs[word] >> shift : 0;
    if (shift > 64 - digitBits && word + 1 < limbCount) v |= limbs[word + 1] << (64 - shift);
    out[i] = v & digitMask;
  }
}

// The low 768 bits of `count` digits that stand `stride` words apart (one
// lane of the batch kernels' digit-major numbers has stride 8).
constexpr Number fromDigits(const std::uint64_t* digits, int count, std::size_t stride = 1) {
  Number out;
#pragma GCC unroll 16
  for (int i = 0; i < count; ++i) {
    const int bit = i * digitBits, word = bit / 64, shift = bit % 64;
    const std::uint64_t v = digits[static_cast<std::size_t>(i) * stride];
    if (word < static_cast<int>(elementLimbs)) out.limb[word] |= v << shift;
    if (shift > 64 - digitBits && word + 1 < static_cast<int>(elementLimbs)) out.limb[word + 1] |= v >> (64 - shift);
  }
  return out;
}

static_assert(quarterModulus().limb[0] * negatedInverse(quarterModulus().limb[0]) == ~std::uint64_t{0},
              "five Newton steps give the inverse to 64 bits");
static_assert(
    [] {
      const Number m = quarterModulus();
      std::uint64_t digits[16] = {};
      toDigits(m.limb.data(), static_cast<int>(elementLimbs), digits, 16);
      return fromDigits(digits, 16) == m;
    }(),
    "radix 2^52 and back gives the number again");

// --- The kernels' Montgomery constants, computed by the compiler.
template <std::size_t N>
using Limbs = std::array<mp_limb_t, N>;

// x k, for k < 2^64.
template <std::size_t N>
consteval Limbs<N + 1> times(const Limbs<N>& x, std::uint64_t k) {
  Limbs<N + 1> out{};
  unsigned __int128 carry = 0;
  for (std::size_t i = 0; i < N; ++i) {
    carry += static_cast<unsigned __int128>(x[i]) * k;
    out[i] = static_cast<mp_limb_t>(carry);
    carry >>= 64;
  }
  out[N] = static_cast<mp_limb_t>(carry);
  return out;
}

template <std::size_t N>
consteval int bitLength(const Limbs<N>& x) {
  for (std::size_t i = N; i-- > 0;)
    if (x[i] != 0) return static_cast<int>(64 * i) + std::bit_width(x[i]);
  return 0;
}

// 2^exponent mod modulus, by doubling, for a modulus below 2^(64 N - 1).
template <std::size_t N>
consteval Limbs<N> powerOfTwoMod(const Limbs<N>& modulus, int exponent) {
  if (bitLength(modulus) >= static_cast<int>(64 * N) - 1) throw "powerOfTwoMod: 2x must fit the limbs";
  Limbs<N> x{1};
  for (int k = 0; k < exponent; ++k) {
    mp_limb_t carry = 0;
    for (auto& limb : x) {
      const mp_limb_t top = limb >> 63;
      limb = (limb << 1) | carry;
      carry = top;
    }
    Limbs<N> reduced{};
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      std::uint64_t d = 0;
      borrow = ct::subtractBorrow(x[i], modulus[i], borrow, &d);
      reduced[i] = d;
    }
    if (borrow == 0) x = reduced;
  }
  return x;
}

}  // namespace dhgreet::number

#endif  // DHGREET_CRYPTO_NUMBER_H_
