// The fixed Diffie-Hellman group: modulus p (768 bits), generator 2, the
// check on public values and the 96-byte encoding of elements.
//
// p is even: p = 4m with m odd. Arithmetic modulo p is therefore done modulo
// 4 and modulo m and joined by the Chinese remainder theorem (power.cc).
//
// All values live in Number, a fixed 768-bit unsigned integer that wipes
// itself when it dies, since some of them (b, s) are secrets. The constants
// are constant-initialised, so they are set before any code runs and are
// only read afterwards.
#ifndef DHGREET_CRYPTO_GROUP_H_
#define DHGREET_CRYPTO_GROUP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include <gmp.h>

#include "crypto/secret.h"

namespace dhgreet {

static_assert(GMP_NUMB_BITS == 64 && GMP_NAIL_BITS == 0, "dhgreet needs 64-bit GMP limbs");

inline constexpr std::size_t elementBytes = 96;
inline constexpr std::size_t elementLimbs = elementBytes / sizeof(mp_limb_t);

// An element on the wire: unsigned big-endian, zero-extended on the left.
using Element = std::array<std::uint8_t, elementBytes>;

// An integer in [0, 2^768), least significant limb first.
struct Number {
  std::array<mp_limb_t, elementLimbs> limb{};

  constexpr Number() = default;
  constexpr explicit Number(mp_limb_t small) : limb{small} {}
  constexpr Number(const Number&) = default;
  constexpr Number& operator=(const Number&) = default;
  constexpr ~Number() {
    if (!std::is_constant_evaluated()) wipe(limb.data(), sizeof limb);
  }

  // Reads hexadecimal digits, most significant first; used for constants.
  static constexpr Number fromHex(std::string_view digits) {
    Number n;
    std::size_t bit = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += 4) {
      char c = *it;
      mp_limb_t v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      n.limb[bit / 64] |= v << (bit % 64);
    }
    return n;
  }

  constexpr bool operator==(const Number&) const = default;
};

// p, as its hexadecimal digits give it.
inline constexpr std::string_view modulusHex =
    "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"
    "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"
    "B363D250886B5CA1A20D25B7F85D59374746824111245124";

extern const Number modulus;          // p
extern const Number generator;        // g = 2
extern const Number modulusMinusOne;  // p - 1
extern const Number zero;
extern const Number one;

// True when x is 0, 1 or p - 1, compared as it is (not reduced modulo p).
bool trivial(const Number& x);

// The 96 big-endian bytes of x.
Element toElement(const Number& x);
// 96 big-endian bytes as a Number in [0, 2^768): not reduced, not range-checked.
Number fromElement(std::span<const std::uint8_t, elementBytes> bytes);

// 2^768 - 1 has 232 decimal digits; GMP's conversion writes one more
// character than the digits it may need, so the text has room for 233.
inline constexpr std::size_t decimalDigits = 232;
using DecimalText = SecretText<decimalDigits + 1>;

// x in decimal: digits only, no leading zeros, "0" for zero. Converted in
// place in the returned text, with no heap allocation.
DecimalText toDecimal(const Number& x);
// Bytes as lower-case hexadecimal, two digits per byte, high half first.
SecretString toHex(std::span<const std::uint8_t> bytes);

// x^e mod p, in [0, p), for any x < 2^768 (p or more is reduced first) and
// e < 2^768; x^0 is 1. Neither branches on e nor indexes memory by it.
Number powerMod(const Number& x, const Number& e);
// g^e mod p, as powerMod(generator, e) but from a table of powers of g
// (about 0.5 MB) that the first call on the path in use builds, at the cost
// of some 20 to 50 exponentiations; afterwards each call costs about a
// third of one. A process that computes a few powers of g, such as a
// one-shot client, should call powerMod(generator, e) instead.
Number generatorPower(const Number& e);
// Builds generatorPower's table for the path in use now, so that no
// exchange waits for it: a server calls it before it serves.
void prepareGeneratorPower();

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_GROUP_H_
