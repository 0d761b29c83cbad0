#include "util/errors.h"

#include <asio/error.hpp>
#include <openssl/err.h>

namespace dhgreet {
namespace {

class DhgreetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dhgreet"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::eof: return "EOF";
      case Errc::unexpectedEof: return "unexpected EOF";
      case Errc::readTimedOut: return "read timed out";
      case Errc::randomFailed: return "secure random source failed";
      case Errc::cryptoFailed: return "cryptographic operation failed";
      case Errc::missingPort: return "missing port in address";
      case Errc::badHost: return "too many colons in address";
    }
    return "unknown error";
  }
};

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
  static const CryptoCategory category;
  return category;
}

}  // namespace

const std::error_category& dhgreetCategory() {
  static const DhgreetCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), dhgreetCategory()}; }

std::error_code cryptoError(Errc fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0 || code > static_cast<unsigned long>(INT_MAX)) return fallback;
  return {static_cast<int>(code), cryptoCategory()};
}

std::error_code readFailure(const std::error_code& error, std::size_t bytesRead) {
  if (error == asio::error::eof) return bytesRead == 0 ? Errc::eof : Errc::unexpectedEof;
  return error;
}

}  // namespace dhgreet
