#include "transport/backend.h"

#include <asio/version.hpp>

namespace dhgreet::backend {

// What Asio keeps of a socket's state is private to it: the flags below,
// and the layout that reaches them, are Asio 1.22's. Another version must
// be read again before this builds (backend_test checks their meaning on
// the running server: no ioctl on a connection's first read on epoll, no
// epoll_ctl before its close).
static_assert(ASIO_VERSION / 100 == 1022, "AcceptedSocket reaches into Asio 1.22's socket state: read it again");

std::error_code AcceptedSocket::take(Acceptor& listener, const asio::ip::tcp& protocol) {
  // (Windows' handle type has no empty value: the listener's, overwritten.)
  port::NativeSocket accepted = listener.native_handle();
  if (std::error_code error = port::acceptConnection(listener.native_handle(), readiness, &accepted)) return error;
  std::error_code error;
  assign(protocol, accepted, error);
  if (error) {
    port::closeConnection(accepted);
    return error;
  }
  namespace ops = asio::detail::socket_ops;
  ops::state_type& state = impl_.get_implementation().state_;
  if constexpr (readiness) state |= ops::internal_non_blocking;
  state = static_cast<ops::state_type>(state & ~ops::possible_dup);
  return {};
}

}  // namespace dhgreet::backend
