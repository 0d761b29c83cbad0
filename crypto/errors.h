// The core's own error values. Everything else that can fail in the core
// fails with libcrypto's errors (crypto/libcrypto.h).
#ifndef DHGREET_CRYPTO_ERRORS_H_
#define DHGREET_CRYPTO_ERRORS_H_

#include <system_error>

namespace dhgreet {

enum class CryptoErrc {
  randomFailed = 1,  // the secure random source failed without saying why
  cryptoFailed,      // a libcrypto call failed without saying why
};

const std::error_category& cryptoErrcCategory();
std::error_code make_error_code(CryptoErrc e);

}  // namespace dhgreet

template <>
struct std::is_error_code_enum<dhgreet::CryptoErrc> : std::true_type {};

#endif  // DHGREET_CRYPTO_ERRORS_H_
