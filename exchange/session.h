// One key-agreement session per accepted connection.
//
// Wire protocol, fixed-length messages with no framing:
//   1. client -> server  96 bytes  A, the client's public value
//   2. server -> client  96 bytes  B = g^b mod p
//   3. server -> client  16 bytes  IV for the sealed greeting
//   4. server -> client  32 bytes  the greeting, AES-128-CBC under the key
// then the server closes. The server reads exactly 96 bytes and nothing
// more, refuses A = 0, 1 and p - 1 by closing, and sends nothing before
// message 1 is in or after a failure.
//
// handleConnection owns its connection by value and runs the session on it;
// the connection closes once, when handleConnection's frame goes away, on
// every way out; where input was left unread, after a shutdown of its
// sending side and the lingering close (transport/linger.h).
// Secrets (b, s, the key) live in self-wiping containers and die with the
// step that needs them, before the lingering close begins. B and s are
// computed in the batches of the session's event loop (exchange/batch.h).
// Each way out counts the session's outcome (counters/counters.h) next to
// the line it logs.
#ifndef DHGREET_EXCHANGE_SESSION_H_
#define DHGREET_EXCHANGE_SESSION_H_

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>

#include "crypto/consttime.h"
#include "crypto/group.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "exchange/batch.h"
#include "transport/deadline.h"
#include "transport/io.h"
#include "counters/counters.h"
#include "transport/room.h"
#include "util/settings.h"
#include "port/port.h"
#include "util/errors.h"
#include "util/log.h"

namespace dhgreet {

// Runs the session on an accepted TCP connection, then shuts down its
// sending side and closes it, after a lingering close (transport/linger.h)
// if input was left unread; the handshake deadline and the lingering's
// bounds are those of `settings`. `verbose` logs every value, secrets
// included (A, b, s and the key); without it only B.
// A room, if given, may cut the connection for room while it waits for A
// (transport/room.h).
// Its value is the session's outcome, counted by then (counters/counters.h).
asio::awaitable<metrics::Outcome> handleConnection(Socket connection, Settings settings, bool verbose,
                                                   Room* room = nullptr);

// The session over any asio stream whose operations default to UseTuple,
// with the handshake deadline of `settings`; handleConnection runs it on
// the socket with its thread's pool of secure random bytes (pooledRandom),
// and its room.
// Its value is the session's outcome, which it has counted.
template <class Stream>
asio::awaitable<metrics::Outcome> runSession(Stream connection, RandomSource random, Settings settings, bool verbose,
                                             Room* room = nullptr);

// Maps the end of stream met by a read that wanted more bytes: "EOF" when
// nothing of the message had arrived, "unexpected EOF" when some had. Any
// other error is returned unchanged.
std::error_code readFailure(const std::error_code& error, std::size_t bytesRead);

// ---------------------------------------------------------------------------

namespace session_detail {

// Reads A within `deadline` (transport/deadline.h: no timer of its own). A
// socket is listed as waiting in `room`, if given, while the read lasts; a
// read that its cut ended fails with Errc::cutForRoom, which the log shows
// as the deadline's "read timed out".
template <class Stream>
asio::awaitable<std::error_code> readPublicValue(Stream& connection, Element& message,
                                                 std::chrono::steady_clock::duration deadline, Room* room) {
  std::optional<Room::Waiting> waiting;
  if constexpr (requires { connection.native_handle(); })
    if (room != nullptr) waiting.emplace(*room, connection.native_handle(), message.size());
  // Reads to the end of the message, and tells the room how far it got.
  auto untilWhole = [&waiting, &message](const std::error_code& error, std::size_t bytes) -> std::size_t {
    if (waiting) waiting->progress(bytes);
    return error ? 0 : message.size() - bytes;
  };
  std::optional<Deadline> timeLimit;
  stopReadingAfter(&timeLimit, connection, deadline);
  auto [error, bytes] = co_await asio::async_read(connection, asio::buffer(message), untilWhole, UseTuple{});
  if (error && timeLimit && timeLimit->passed()) co_return Errc::readTimedOut;
  if (error && waiting && waiting->cut()) co_return Errc::cutForRoom;
  co_return readFailure(error, bytes);
}

// Writes all of `bytes`. With `moreFollows` a socket may hold them back
// until the next write or the end of stream, to leave in one segment with
// those (port::moreToComeFlags); a stream without send flags writes them
// at once either way.
template <class Stream>
asio::awaitable<std::error_code> writeAll(Stream& connection, std::span<const std::uint8_t> bytes,
                                          bool moreFollows = false) {
  if constexpr (requires { connection.async_send(asio::buffer(bytes.data(), bytes.size()), 0); }) {
    if (moreFollows) {
      const auto flags = static_cast<asio::socket_base::message_flags>(port::moreToComeFlags());
      while (!bytes.empty()) {
        auto [error, sent] = co_await connection.async_send(asio::buffer(bytes.data(), bytes.size()), flags);
        if (error) co_return error;
        if (sent == 0) co_return asio::error::make_error_code(asio::error::connection_aborted);
        bytes = bytes.subspan(sent);
      }
      co_return std::error_code{};
    }
  }
  auto [error, written] = co_await asio::async_write(connection, asio::buffer(bytes.data(), bytes.size()));
  co_return error;
}

// Counts the session's outcome and returns it.
inline metrics::Outcome counted(metrics::Outcome outcome) {
  metrics::countOutcome(outcome);
  return outcome;
}

template <class Stream>
asio::awaitable<metrics::Outcome> sendSealedGreeting(Stream& connection, const Key& key, RandomSource random) {
  Iv iv;
  if (std::error_code error = random(iv)) {
    log(error);
    co_return counted(metrics::Outcome::internalError);
  }
  Sealed sealed;
  if (std::error_code error = sealGreeting(key, iv, &sealed)) {
    log("NewCipher:", error);
    co_return counted(metrics::Outcome::internalError);
  }
  // The IV and the sealed greeting go in one write, and wait in the socket
  // for the end of stream (closeGracefully), so that the last 48 bytes and
  // the FIN leave in one segment: the client is woken once for them.
  std::array<std::uint8_t, ivBytes + greetingBytes> rest;
  std::copy(iv.begin(), iv.end(), rest.begin());
  std::copy(sealed.begin(), sealed.end(), rest.begin() + ivBytes);
  if (std::error_code error = co_await writeAll(connection, rest, true)) {
    log(error);
    co_return counted(metrics::Outcome::writeFailed);
  }
  co_return counted(metrics::Outcome::greeted);
}

}  // namespace session_detail

template <class Stream>
asio::awaitable<metrics::Outcome> runSession(Stream connection, RandomSource random, Settings settings, bool verbose,
                                             Room* room) {
  using namespace session_detail;
  Element message;
  if (std::error_code error = co_await readPublicValue(connection, message, settings.handshakeTimeout, room)) {
    log("Read(ya): ", error);
    co_return counted(metrics::readOutcome(error));
  }
  const Number a = fromElement(message);
  if (trivial(a)) {
    log("trivial key");
    co_return counted(metrics::Outcome::trivialKey);
  }
  if (verbose) log("A:", toDecimal(a));

  Key key;
  {
    Number b;
    if (drawExponent(&b, random)) {  // silently: nothing was sent yet
      co_return counted(metrics::Outcome::internalError);
    }
    if (verbose) log("Secret b", toDecimal(DHGREET_CT_SHOWN(b)));
    const Number publicValue = co_await batchedGeneratorPower(b);
    DHGREET_CT_DECLASSIFY(publicValue);
    log("B:", toDecimal(publicValue));
    if (std::error_code error = co_await writeAll(connection, toElement(publicValue))) {
      log("Write(B):", error);
      co_return counted(metrics::Outcome::writeFailed);
    }
    const Number shared = co_await batchedPowerMod(a, b);
    if (verbose) log("s:", toDecimal(DHGREET_CT_SHOWN(shared)));
    if (std::error_code error = deriveKey(shared, &key)) {
      log(error);
      co_return counted(metrics::Outcome::internalError);
    }
  }
  if (verbose) log("Key:", toHex(DHGREET_CT_SHOWN(key)));
  co_return co_await sendSealedGreeting(connection, key, random);
}

}  // namespace dhgreet

#endif  // DHGREET_EXCHANGE_SESSION_H_
