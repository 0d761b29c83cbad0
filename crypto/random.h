// The secure random source, and the secret exponents drawn from it.
#ifndef DHGREET_CRYPTO_RANDOM_H_
#define DHGREET_CRYPTO_RANDOM_H_

#include <cstdint>
#include <span>
#include <system_error>

#include "crypto/group.h"

namespace dhgreet {

// Fills `out` from libcrypto's generator. On failure the error is
// libcrypto's own, or "secure random source failed" when it queued none.
std::error_code secureRandom(std::span<std::uint8_t> out);

// Where secrets are drawn from; tests substitute failing sources.
using RandomSource = std::error_code (*)(std::span<std::uint8_t>);

// A secret exponent: 96 bytes from `random` read as a Number in [0, 2^768),
// used as it comes (not reduced, not tested). The raw bytes are wiped here.
std::error_code drawExponent(Number* exponent, RandomSource random = secureRandom);

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_RANDOM_H_
