#include "exchange/session.h"

namespace dhgreet {

bool verbose = false;

std::error_code agreeKey(const Number& a, const Number& b, Key* key) {
  const Number s = powerMod(a, b);
  if (verbose) log("s:", toDecimal(s));
  return deriveKey(s, key);
}

asio::awaitable<void> handleConnection(asio::ip::tcp::socket connection) {
  return runSession(std::move(connection), secureRandom, handshakeTimeout);
}

}  // namespace dhgreet
