#include "util/address.h"

#include "util/errors.h"

namespace dhgreet {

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
