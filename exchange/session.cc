#include "exchange/session.h"

#include <asio/error.hpp>

#include "transport/linger.h"

namespace dhgreet {

std::error_code readFailure(const std::error_code& error, std::size_t bytesRead) {
  if (error == asio::error::eof) return bytesRead == 0 ? Errc::eof : Errc::unexpectedEof;
  return error;
}

asio::awaitable<metrics::Outcome> handleConnection(Socket connection, Settings settings, bool verbose, Room* room) {
  // The session runs on the socket by reference: its secrets are gone when
  // it returns, and the socket lives on for the lingering close.
  const metrics::Outcome outcome = co_await runSession<Socket&>(connection, pooledRandom, settings, verbose, room);
  co_await closeGracefully(connection, settings);
  co_return outcome;
}

}  // namespace dhgreet
