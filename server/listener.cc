/*
 * Turns an address string into a listening socket. openListener splits and resolves it, then
 * listenOn tries one endpoint at a time on the same Acceptor until one listens. The options go on
 * before bind and listen, through the function that is also exported for sockets opened elsewhere.
 */
#include "server/listener.h"

#include <string>

#include <asio/ip/v6_only.hpp>

#include "port/net.h"
#include "util/address.h"
#include "util/errors.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;

std::error_code listenOn(Acceptor& listener, const tcp::endpoint& endpoint, bool dualStack,
                         const Settings& settings) {
  std::error_code error;
  // Lets the Acceptor be reused after a failed attempt, which may have left it open; open
  // overwrites this error.
  listener.close(error);
  listener.open(endpoint.protocol(), error);
  if (error) return error;
  if (dualStack) {
    listener.set_option(asio::ip::v6_only(false), error);
    if (error) return error;
  }
  // Address reuse has to be set before bind to affect it, and the rest before listen so that the
  // first connection already inherits them.
  if ((error = applySocketSettings(listener, settings))) return error;
  listener.bind(endpoint, error);
  if (error) return error;
  listener.listen(asio::socket_base::max_listen_connections, error);
  return error;
}

}  // namespace

std::error_code applySocketSettings(Acceptor& listener, const Settings& settings) {
  std::error_code error;
  if ((error = port::setAddressReuse(listener.native_handle()))) return error;
  listener.set_option(tcp::no_delay(true), error);
  if (error) return error;
  listener.set_option(asio::socket_base::keep_alive(true), error);
  if (error) return error;
  return port::setKeepAliveTiming(listener.native_handle(), settings.keepAlivePeriod, settings.keepAlivePeriod);
}

std::error_code openListener(asio::io_context& context, std::string_view address, const Settings& settings,
                             Acceptor* listener) {
  std::string host, port;
  if (std::error_code error = splitHostPort(address, &host, &port)) return error;

  std::error_code error;
  tcp::resolver resolver(context);
  auto flags = tcp::resolver::passive | (host.empty() ? tcp::resolver::flags() : tcp::resolver::address_configured);
  auto results = resolver.resolve(host, port, flags, error);
  if (error) return error;

  // The resolver's result serves only for its port here, so a service name works without a host
  // too.
  if (host.empty()) {
    // Every local address: one IPv6 socket that takes IPv4 too, else IPv4.
    unsigned short portNumber = results.begin()->endpoint().port();
    if (!listenOn(*listener, {tcp::v6(), portNumber}, true, settings)) return {};
    return listenOn(*listener, {tcp::v4(), portNumber}, false, settings);
  }
  // Returned as it is only if the resolver gave no entries; otherwise the last attempt's error
  // replaces it.
  error = std::make_error_code(std::errc::address_not_available);
  for (const auto& entry : results)
    if (!(error = listenOn(*listener, entry.endpoint(), false, settings))) return {};
  return error;
}

}  // namespace dhgreet
