// The listening socket and the settings every accepted connection carries.
#ifndef DHGREET_SERVER_LISTENER_H_
#define DHGREET_SERVER_LISTENER_H_

#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>

#include "transport/io.h"
#include "util/settings.h"

namespace dhgreet {

// Opens a listener on "host:port". The host may be a name, an IPv4 address
// or a bracketed IPv6 address; empty means every local address, over IPv6
// and IPv4 on one socket where the system offers it, else IPv4 alone. The
// port may be a number or a service name. The listener gets the socket
// options of applySocketSettings. Returns the error of the last address
// tried.
std::error_code openListener(asio::io_context& context, std::string_view address, const Settings& settings,
                             Acceptor* listener);

// The socket options of the listener, which accepted connections inherit:
// address reuse, Nagle's algorithm off, keep-alive probes after the
// keepAlivePeriod of `settings` idle and every keepAlivePeriod after.
std::error_code applySocketSettings(Acceptor& listener, const Settings& settings);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_LISTENER_H_
