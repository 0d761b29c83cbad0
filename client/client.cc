#include "client/client.h"

#include <algorithm>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "exchange/group.h"
#include "exchange/random.h"
#include "exchange/seal.h"
#include "util/address.h"
#include "util/flags.h"
#include "util/log.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

ClientOutcome failure(std::string why) { return {false, std::move(why)}; }

asio::awaitable<ClientOutcome> exchange(const ClientOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  const std::string timeout = formatDuration(options.timeout);
  std::string host, port;
  if (std::error_code error = splitHostPort(options.address, &host, &port))
    co_return failure("bad address " + quote(options.address) + ": " + describe(error));
  if (host.empty()) host = "localhost";

  asio::steady_timer timer(executor, options.timeout);
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  auto connected = co_await ([&]() -> asio::awaitable<std::error_code> {
    auto [error, endpoints] = co_await resolver.async_resolve(host, port, useTuple);
    if (error) co_return error;
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, useTuple);
    co_return connectError;
  }() || timer.async_wait(useTuple));
  if (connected.index() == 1)
    co_return failure("cannot connect to " + options.address + ": timed out after " + timeout);
  if (std::error_code error = std::get<0>(connected))
    co_return failure("cannot connect to " + options.address + ": " + describe(error));

  Number a;
  if (std::error_code error = drawExponent(&a))
    co_return failure("secure random source failed: " + describe(error));
  const Number publicValue = generatorPower(a);
  if (options.verbose) log("A:", toDecimal(publicValue));
  const Element message = toElement(publicValue);
  if (auto [error, n] = co_await asio::async_write(socket, asio::buffer(message), useTuple); error)
    co_return failure("sending the public value failed: " + describe(error));

  // The whole reply, then one more read that must meet the close.
  timer.expires_after(options.timeout);
  std::array<std::uint8_t, replyBytes + 1> reply{};
  std::size_t got = 0;
  std::error_code readError;
  auto readReply = [&]() -> asio::awaitable<void> {
    while (got <= replyBytes) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(reply.data() + got, reply.size() - got), useTuple);
      got += n;
      if (error) {
        readError = error;
        co_return;
      }
    }
  };
  auto read = co_await (readReply() || timer.async_wait(useTuple));
  const std::string progress = std::to_string(got) + " of " + std::to_string(replyBytes) + " bytes";
  if (got > replyBytes) co_return failure("the server sent more than " + std::to_string(replyBytes) + " bytes");
  if (got < replyBytes) {
    if (read.index() == 1) co_return failure("no complete reply within " + timeout + " (" + progress + ")");
    if (readError == asio::error::eof)
      co_return failure("the server closed the connection after " + progress +
                        (got == 0 ? " (0 bytes usually means it refused the public value)" : ""));
    co_return failure("reading the reply failed after " + progress + ": " + describe(readError));
  }

  std::span<const std::uint8_t> bytes(reply.data(), replyBytes);
  const Number serverValue = fromElement(bytes.first<elementBytes>());
  if (options.verbose) log("B:", toDecimal(serverValue));
  Key key;
  {
    const Number s = powerMod(serverValue, a);
    if (options.verbose) log("s:", toDecimal(s));
    if (std::error_code error = deriveKey(s, &key)) co_return failure("key derivation failed: " + describe(error));
  }
  if (options.verbose) log("Key:", toHex(key));

  bool matches = false;
  if (std::error_code error = openGreeting(key, bytes.subspan<elementBytes, ivBytes + greetingBytes>(), &matches))
    co_return failure("decryption failed: " + describe(error));
  if (!matches) co_return failure("the greeting did not decrypt: the keys differ");
  auto end = std::find(greeting.begin(), greeting.end(), 0);
  co_return ClientOutcome{true, std::string(greeting.begin(), end)};
}

}  // namespace

ClientOutcome runClient(const ClientOptions& options) {
  asio::io_context context(1);
  ClientOutcome outcome = failure("the exchange did not finish");
  asio::co_spawn(context, exchange(options), [&](std::exception_ptr failed, ClientOutcome result) {
    if (!failed) outcome = std::move(result);
  });
  context.run();
  return outcome;
}

}  // namespace dhgreet
