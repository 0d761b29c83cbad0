// "host:port" addresses as the programs take them on the command line.
#ifndef DHGREET_UTIL_ADDRESS_H_
#define DHGREET_UTIL_ADDRESS_H_

#include <string>
#include <string_view>
#include <system_error>

namespace dhgreet {

// Splits "host:port", "[ipv6]:port" or ":port" (empty host) at the last
// colon; the port may be empty. Fails, leaving *host and *port alone, with
//   "missing port in address"     without a colon, or when the bracketed
//                                 host is not followed by ":port";
//   "too many colons in address"  for an unbracketed host with a colon, or
//                                 a second colon after the brackets;
//   "missing ']' in address"      for a "[" that is never closed;
//   "unexpected '[' in address"   / "unexpected ']' in address" for any
//                                 other bracket;
//   "invalid port in address"     for a port of digits only whose value is
//                                 above 65535 (a resolver would wrap it).
// A port that is not all digits is a service name, left to the resolver.
std::error_code splitHostPort(std::string_view address, std::string* host, std::string* port);

// splitHostPort for an address to connect to: an empty host is "localhost".
std::error_code splitDialAddress(std::string_view address, std::string* host, std::string* port);

}  // namespace dhgreet

#endif  // DHGREET_UTIL_ADDRESS_H_
