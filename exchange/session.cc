#include "exchange/session.h"

#include "exchange/linger.h"

namespace dhgreet {

bool verbose = false;

std::error_code agreeKey(const Number& a, const Number& b, Key* key) {
  const Number s = powerMod(a, b);
  if (verbose) log("s:", toDecimal(s));
  return deriveKey(s, key);
}

asio::awaitable<void> handleConnection(asio::ip::tcp::socket connection) {
  // The session runs on the socket by reference: its secrets are gone when
  // it returns, and the socket lives on for the lingering close.
  co_await runSession<asio::ip::tcp::socket&>(connection, secureRandom, handshakeTimeout);
  co_await closeGracefully(connection);
}

}  // namespace dhgreet
