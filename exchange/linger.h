// The lingering close, for a connection whose peer sent more than the
// session read.
//
// Closing a TCP socket that still holds unread input makes the kernel send
// a reset instead of a normal end of stream, and a reset can destroy reply
// bytes still on their way to the peer, or in its receive buffer. So, when
// input is left unread, the server first shuts down its sending side (the
// peer sees the end of stream right after the reply), then reads and
// discards what the peer still sends, for at most lingerTimeout and
// lingerBytes, and only then closes. With no input left unread, it returns
// at once and the close follows as usual.
#ifndef DHGREET_EXCHANGE_LINGER_H_
#define DHGREET_EXCHANGE_LINGER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace dhgreet {

inline constexpr std::chrono::seconds lingerTimeout{2};
inline constexpr std::size_t lingerBytes = 64 * 1024;

namespace linger_detail {

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads and drops up to `limit` bytes; ends early at the end of stream or
// on any error.
template <class Socket>
asio::awaitable<void> discardInput(Socket& connection, std::size_t limit) {
  std::array<std::uint8_t, 4096> sink;
  while (limit > 0) {
    auto [error, n] = co_await connection.async_read_some(asio::buffer(sink.data(), std::min(limit, sink.size())),
                                                          useTuple);
    if (error) co_return;
    limit -= n;
  }
}

}  // namespace linger_detail

// Runs before the connection's close; see above. Never fails: whatever goes
// wrong ends the lingering, and the close follows.
template <class Socket>
asio::awaitable<void> closeGracefully(Socket& connection) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code error;
  if (connection.available(error) == 0 || error) co_return;
  connection.shutdown(asio::socket_base::shutdown_send, error);
  if (error) co_return;
  asio::steady_timer timer(connection.get_executor(), lingerTimeout);
  co_await (linger_detail::discardInput(connection, lingerBytes) || timer.async_wait(linger_detail::useTuple));
}

}  // namespace dhgreet

#endif  // DHGREET_EXCHANGE_LINGER_H_
