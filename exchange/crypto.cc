/*
 * Turns the oldest failure in the calling thread's libcrypto error queue into a std::error_code.
 */
#include "exchange/crypto.h"

#include <climits>
#include <string>

#include <openssl/err.h>

namespace dhgreet {
namespace {

// Error codes packed by libcrypto; the description is its own.
class CryptoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "libcrypto"; }
  std::string message(int value) const override {
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(value), text, sizeof text);
    return text;
  }
};

const CryptoCategory& cryptoCategory() {
  // One shared instance, because error categories compare by address.
  static const CryptoCategory category;
  return category;
}

}  // namespace

std::error_code cryptoError(Errc fallback) {
  unsigned long code = ERR_get_error();
  // Drops the later entries too, so that the next failure does not report them.
  ERR_clear_error();
  // Zero would read as success, and a code above INT_MAX does not fit error_code's int.
  if (code == 0 || code > static_cast<unsigned long>(INT_MAX)) return fallback;
  return {static_cast<int>(code), cryptoCategory()};
}

}  // namespace dhgreet
