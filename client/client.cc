/*
 * Drives one exchange as a single coroutine on a private io_context: runClient starts it, runs the
 * context until no work is left and returns the outcome. Control goes straight down from address
 * to connection, public value, reply, key and greeting, and the first step that fails ends it with
 * a one-line text. One timer serves both deadlines, raced against the network work and rearmed in
 * between.
 */
#include "client/client.h"

#include <algorithm>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "client/reply.h"
#include "crypto/consttime.h"
#include "crypto/group.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "transport/io.h"
#include "util/address.h"
#include "util/flags.h"
#include "util/log.h"
#include "util/quote.h"

namespace dhgreet {
namespace {

using namespace asio::experimental::awaitable_operators;

ClientOutcome failure(std::string why) { return {false, std::move(why)}; }

// Holds options by reference across its suspensions, so they must outlive the coroutine; runClient
// sees to that by returning only after run().
asio::awaitable<ClientOutcome> exchange(const ClientOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  const std::string timeout = formatDuration(options.timeout);
  std::string host, port;
  if (std::error_code error = splitDialAddress(options.address, &host, &port))
    co_return failure("bad address " + quote(options.address) + ": " + describe(error));

  Timer timer(executor, options.timeout);
  Resolver resolver(executor);
  Socket socket(executor);
  // The || ends with the side that finishes first and cancels the other: index 0 is resolving and
  // connecting, index 1 the timer. Errors come back as values because || waits for a success; a
  // thrown one would leave it waiting for the timer.
  auto connected = co_await ([&]() -> asio::awaitable<std::error_code> {
    auto [error, endpoints] = co_await resolver.async_resolve(host, port);
    if (error) co_return error;
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints);
    co_return connectError;
  }() || timer.async_wait());
  if (connected.index() == 1)
    co_return failure("cannot connect to " + options.address + ": timed out after " + timeout);
  if (std::error_code error = std::get<0>(connected))
    co_return failure("cannot connect to " + options.address + ": " + describe(error));

  Number a;
  if (std::error_code error = drawExponent(&a, options.random))
    co_return failure("secure random source failed: " + describe(error));
  // One power of g: cheaper without generatorPower's table.
  const Number publicValue = powerMod(generator, a);
  DHGREET_CT_DECLASSIFY(publicValue);  // A goes on the wire
  if (options.verbose) log("A:", toDecimal(publicValue));
  const Element message = toElement(publicValue);
  if (auto [error, n] = co_await asio::async_write(socket, asio::buffer(message)); error)
    co_return failure("sending the public value failed: " + describe(error));

  // Restarts the deadline, so that time spent connecting is not taken from the reply's.
  timer.expires_after(options.timeout);
  ReplyRead read;
  const bool timedOut = (co_await (readReply(socket, &read) || timer.async_wait())).index() == 1;
  const std::string reply = std::to_string(replyBytes) + "-byte reply";
  const std::string progress = std::to_string(read.got) + " of " + std::to_string(replyBytes) + " bytes";
  // Only complete gets past the switch, so the code below can rely on exactly replyBytes received.
  // A close after 96 bytes is reported as "96 of 144 bytes".
  switch (replyEnd(read, timedOut)) {
    case ReplyEnd::complete:
      break;
    case ReplyEnd::tooLong:
      co_return failure("the server sent more than " + std::to_string(replyBytes) + " bytes");
    case ReplyEnd::closedShort:
      co_return failure("the server closed the connection after " + progress +
                        (read.got == 0 ? " (0 bytes usually means it refused the public value)" : ""));
    case ReplyEnd::failedShort:
      co_return failure("reading the reply failed after " + progress + ": " + describe(read.error));
    case ReplyEnd::timedOutShort:
      co_return failure("no complete reply within " + timeout + " (" + progress + ")");
    case ReplyEnd::failedAfter:
      co_return failure("the server sent the " + reply + " but did not close the connection: " +
                        describe(read.error));
    case ReplyEnd::timedOutAfter:
      co_return failure("the server sent the " + reply + " but did not close the connection within " + timeout);
  }

  std::span<const std::uint8_t, replyBytes> bytes = read.reply();
  // The first 96 bytes are B; the other 48, the IV and the sealed greeting, go to openGreeting.
  const Number serverValue = fromElement(bytes.first<elementBytes>());
  if (options.verbose) log("B:", toDecimal(serverValue));
  Key key;
  {
    // The block ends the life of the shared value, and so wipes it, once the key is derived.
    const Number shared = powerMod(serverValue, a);
    if (options.verbose) log("s:", toDecimal(DHGREET_CT_SHOWN(shared)));
    if (std::error_code error = deriveKey(shared, &key))
      co_return failure("key derivation failed: " + describe(error));
  }
  if (options.verbose) log("Key:", toHex(DHGREET_CT_SHOWN(key)));

  bool matches = false;
  if (std::error_code error = openGreeting(key, bytes.subspan<elementBytes, ivBytes + greetingBytes>(), &matches))
    co_return failure("decryption failed: " + describe(error));
  DHGREET_CT_DECLASSIFY(matches);  // the outcome, which the client reports
  if (!matches) co_return failure("the greeting did not decrypt: the keys differ");
  // The text stops before the first zero byte; with none, find returns the end and the whole array
  // is taken.
  auto end = std::find(greeting.begin(), greeting.end(), 0);
  co_return ClientOutcome{true, std::string(greeting.begin(), end)};
}

}  // namespace

ClientOutcome runClient(const ClientOptions& options) {
  asio::io_context context(1);
  // Stays the result if exchange ends by an exception, since the handler then leaves outcome
  // alone.
  ClientOutcome outcome = failure("the exchange did not finish");
  asio::co_spawn(context, exchange(options), [&](std::exception_ptr failed, ClientOutcome result) {
    if (!failed) outcome = std::move(result);
  });
  context.run();
  return outcome;
}

}  // namespace dhgreet
