/*
 * Turns libcrypto's per-thread error queue into std::error_code values: cryptoError drains the
 * queue and returns either libcrypto's packed code or the caller's CryptoErrc, each under its own
 * category, which supplies the text on demand.
 */
#include "crypto/libcrypto.h"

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
    // Cuts a long description to fit the buffer and always terminates it.
    ERR_error_string_n(static_cast<unsigned long>(value), text, sizeof text);
    return text;
  }
};

// Categories compare by address, so every code must refer to this one instance.
const CryptoCategory& cryptoCategory() {
  static const CryptoCategory category;
  return category;
}

class CryptoErrcCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dhgreet crypto"; }
  std::string message(int value) const override {
    switch (static_cast<CryptoErrc>(value)) {
      case CryptoErrc::randomFailed: return "secure random source failed";
      case CryptoErrc::cryptoFailed: return "cryptographic operation failed";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& cryptoErrcCategory() {
  static const CryptoErrcCategory category;
  return category;
}

std::error_code make_error_code(CryptoErrc e) { return {static_cast<int>(e), cryptoErrcCategory()}; }

std::error_code cryptoError(CryptoErrc fallback) {
  unsigned long code = ERR_get_error();
  // Drops entries still queued, so that a later failure does not report them.
  ERR_clear_error();
  // Zero would read as success, and a code past INT_MAX does not fit error_code's int; the
  // fallback converts through make_error_code.
  if (code == 0 || code > static_cast<unsigned long>(INT_MAX)) return fallback;
  return {static_cast<int>(code), cryptoCategory()};
}

}  // namespace dhgreet
