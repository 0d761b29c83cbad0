#include "util/address.h"

#include "util/errors.h"

namespace dhgreet {
namespace {

// False for a port of digits only above 65535; getaddrinfo would take such
// a number modulo 65536 and give a working socket on another port.
bool portInRange(std::string_view port) {
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return true;  // a service name
  unsigned long value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::error_code splitHostPort(std::string_view address, std::string* host, std::string* port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errc::missingPort;
  std::string_view h;
  // Where the host's own text begins and ends, for the stray-bracket checks.
  std::size_t hostStart = 0, hostEnd = 0;
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Errc::missingBracket;
    if (close + 1 != colon) {
      // "[::1]" alone, "[::1]:80:90" or "[::1]x:80".
      if (close + 1 < address.size() && address[close + 1] == ':') return Errc::tooManyColons;
      return Errc::missingPort;
    }
    h = address.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return Errc::tooManyColons;
  }
  if (address.find('[', hostStart) != std::string_view::npos) return Errc::unexpectedOpenBracket;
  if (address.find(']', hostEnd) != std::string_view::npos) return Errc::unexpectedCloseBracket;
  if (!portInRange(address.substr(colon + 1))) return Errc::invalidPort;
  *host = h;
  *port = address.substr(colon + 1);
  return {};
}

std::error_code splitDialAddress(std::string_view address, std::string* host, std::string* port) {
  if (std::error_code error = splitHostPort(address, host, port)) return error;
  if (host->empty()) *host = "localhost";
  return {};
}

}  // namespace dhgreet
