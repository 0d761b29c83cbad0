// The close of every session's connection.
//
// The end of stream leaves with whatever the session left waiting in the
// socket (the last bytes of the reply, see session_detail::writeAll), in
// one segment. With no input left unread, the close itself sends them: it
// returns at once and the close follows. When the peer sent more than the
// session read, closing at once would make the kernel send a reset instead
// of a normal end of stream, and a reset can destroy reply bytes still on
// their way to the peer, or in its receive buffer. So, with input left
// unread, the sending side is shut down first (the end of stream goes out
// then), and the server reads and discards what the peer still sends, for
// at most the lingerTimeout and lingerBytes of its Settings, and only then
// closes.
#ifndef DHGREET_TRANSPORT_LINGER_H_
#define DHGREET_TRANSPORT_LINGER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>

#include "transport/deadline.h"
#include "transport/io.h"
#include "util/settings.h"

namespace dhgreet {

namespace linger_detail {

// Reads and drops up to `limit` bytes; ends early at the end of stream or
// on any error.
template <class Socket>
asio::awaitable<void> discardInput(Socket& connection, std::size_t limit) {
  std::array<std::uint8_t, 4096> sink;
  while (limit > 0) {
    auto [error, n] = co_await connection.async_read_some(asio::buffer(sink.data(), std::min(limit, sink.size())));
    if (error) co_return;
    limit -= n;
  }
}

}  // namespace linger_detail

// Runs before the connection's close; see above. Never fails: whatever goes
// wrong ends the lingering, and the close follows.
template <class Socket>
asio::awaitable<void> closeGracefully(Socket& connection, const Settings& settings) {
  std::error_code error;
  if (connection.available(error) == 0 || error) co_return;
  connection.shutdown(asio::socket_base::shutdown_send, error);
  if (error) co_return;
  std::optional<Deadline> timeLimit;  // ends the reading, and so the lingering
  stopReadingAfter(&timeLimit, connection, settings.lingerTimeout);
  co_await linger_detail::discardInput(connection, settings.lingerBytes);
}

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_LINGER_H_
