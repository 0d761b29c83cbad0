#include "exchange/session.h"

#include <asio/error.hpp>

namespace dhgreet {

std::error_code agreeKey(const Number& a, const Number& b, Key* key, bool verbose) {
  const Number s = powerMod(a, b);
  if (verbose) log("s:", toDecimal(s));
  return deriveKey(s, key);
}

std::error_code readFailure(const std::error_code& error, std::size_t bytesRead) {
  if (error == asio::error::eof) return bytesRead == 0 ? Errc::eof : Errc::unexpectedEof;
  return error;
}

asio::awaitable<void> handleConnection(Socket connection, bool verbose) {
  return runSession(std::move(connection), secureRandom, handshakeTimeout, verbose);
}

}  // namespace dhgreet
