/*
 * Takes over listening sockets the process was started with: each descriptor's protocol is read
 * first, because assign needs it, and then the socket gets its options.
 */
#include "server/activation.h"

#include "port/net.h"
#include "server/listener.h"

namespace dhgreet {

std::error_code adoptListener(int fd, const Settings& settings, Acceptor* listener) {
  asio::ip::tcp protocol = asio::ip::tcp::v4();
  if (std::error_code error = port::listeningProtocol(fd, &protocol)) return error;
  std::error_code error;
  listener->assign(protocol, fd, error);
  if (error) return error;
  return applySocketSettings(*listener, settings);
}

std::error_code passedListeners(asio::io_context& context, const Settings& settings,
                                std::vector<Acceptor>* listeners) {
  std::vector<int> sockets;
  if (std::error_code error = port::passedSockets(&sockets)) return error;
  for (int fd : sockets) {
    listeners->emplace_back(context);
    // Stops at the first refusal; the listeners adopted before it stay in the vector, followed by
    // the refused one.
    if (std::error_code error = adoptListener(fd, settings, &listeners->back())) return error;
  }
  return {};
}

}  // namespace dhgreet
