#include "util/address.h"

#include "util/errors.h"

namespace dhgreet {

std::error_code splitHostPort(std::string_view address, std::string* host, std::string* port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errc::missingPort;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return Errc::badHost;
  }
  *host = h;
  *port = address.substr(colon + 1);
  return {};
}

}  // namespace dhgreet
