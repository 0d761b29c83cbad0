/*
 * Gives the programs' own failures a std::error_code form and turns error codes into log text,
 * with one shared category linking the two.
 */
#include "util/errors.h"

#include "port/port.h"

namespace dhgreet {
namespace {

class DhgreetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dhgreet"; }
  std::string message(int value) const override {
    // A value that matches no enumerator, 0 included, falls through to the text after the switch.
    switch (static_cast<Errc>(value)) {
      case Errc::eof: return "EOF";
      case Errc::unexpectedEof: return "unexpected EOF";
      case Errc::readTimedOut: return "read timed out";
      case Errc::missingPort: return "missing port in address";
      case Errc::tooManyColons: return "too many colons in address";
      case Errc::missingBracket: return "missing ']' in address";
      case Errc::unexpectedOpenBracket: return "unexpected '[' in address";
      case Errc::unexpectedCloseBracket: return "unexpected ']' in address";
      case Errc::invalidPort: return "invalid port in address";
      case Errc::cutForRoom: return "read timed out";
      case Errc::noMetrics: return "not built in";  // after "Listen:metrics endpoint: "
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& dhgreetCategory() {
  // Categories compare by address, so every code must refer to this single instance.
  static const DhgreetCategory category;
  return category;
}

// With is_error_code_enum in the header, this lets `return Errc::missingPort` convert implicitly,
// here to value 4 in this category.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), dhgreetCategory()}; }

std::string describe(const std::error_code& error) {
  // An empty text means the platform has no wording of its own, so message() is tried next.
  if (std::string text = port::systemErrorText(error); !text.empty()) return text;
  std::string text = error.message();
  // Asio's system category says this when the system's message table has
  // no entry (Wine has none for many socket errors).
  if (text.empty() || text == "asio.system error") return port::untoldErrorText(error.value());
  return text;
}

}  // namespace dhgreet
