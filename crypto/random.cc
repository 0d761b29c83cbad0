#include "crypto/random.h"

#include <openssl/rand.h>

#include "crypto/libcrypto.h"
#include "crypto/secret.h"

namespace dhgreet {

std::error_code secureRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return cryptoError(CryptoErrc::randomFailed);
  return {};
}

std::error_code drawExponent(Number* exponent, RandomSource random) {
  SecretBytes<elementBytes> drawn;
  if (std::error_code error = random(drawn)) return error;
  *exponent = fromElement(drawn);
  return {};
}

}  // namespace dhgreet
