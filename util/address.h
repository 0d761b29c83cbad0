// "host:port" addresses as the programs take them on the command line.
#ifndef DHGREET_UTIL_ADDRESS_H_
#define DHGREET_UTIL_ADDRESS_H_

#include <string>
#include <string_view>
#include <system_error>

namespace dhgreet {

// Splits "host:port", "[ipv6]:port" or ":port" (empty host) at the last
// colon. Fails with "missing port in address" without a colon, and with
// "too many colons in address" for an unbracketed host with colons.
std::error_code splitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace dhgreet

#endif  // DHGREET_UTIL_ADDRESS_H_
