// The session's failure paths and its handshake deadline, in-process: the
// session runs over an in-memory stream or a local socket pair on an
// io_context of the test, with a random source that fails on demand.
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "exchange/crypto.h"
#include "exchange/session.h"
#include "fake_stream.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

// The random source of the session under test: the real one, except that
// call number `failingCall` (from 1) fails with `error`.
struct RandomScript {
  int calls = 0;
  int failingCall = 0;
  std::error_code error;
} randomScript;

std::error_code scriptedRandom(std::span<std::uint8_t> out) {
  if (++randomScript.calls == randomScript.failingCall) return randomScript.error;
  return secureRandom(out);
}

// A public value 2^a mod p for a fixed a.
Bytes validPublicValue() {
  mpz_class a("123456789abcdef0123456789abcdef", 16), A, two = 2;
  mpz_powm(A.get_mpz_t(), two.get_mpz_t(), a.get_mpz_t(), testModulus().get_mpz_t());
  return encode96(A);
}

// What libcrypto reports when its random generator cannot get entropy.
std::error_code libcryptoRandomError() {
  ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
  return cryptoError(Errc::randomFailed);
}

TEST(FailurePaths, EachFailureLogsExactlyItsLineAndSendsNothingAfterIt) {
  const std::error_code brokenPipe = asio::error::broken_pipe;
  const std::error_code reset = asio::error::connection_reset;
  const std::error_code entropy = libcryptoRandomError();
  ASSERT_NE(describe(entropy), describe(Errc::randomFailed));
  // "B" stands for the line "B: " and B in decimal, checked against the
  // bytes written when B went out.
  struct Case {
    const char* name;
    int failingRandom;
    std::error_code randomError;
    int failingWrite;
    std::error_code writeError;
    std::size_t chunk;
    std::size_t written;
    int writeCalls;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no failure", 0, {}, 0, {}, SIZE_MAX, 144, 3, {"B"}},
      {"no failure, 7-byte transfers", 0, {}, 0, {}, 7, 144, 22, {"B"}},
      {"random fails drawing b", 1, Errc::randomFailed, 0, {}, SIZE_MAX, 0, 0, {}},
      {"random fails drawing b, libcrypto error", 1, entropy, 0, {}, SIZE_MAX, 0, 0, {}},
      {"random fails drawing the IV", 2, Errc::randomFailed, 0, {}, SIZE_MAX, 96, 1,
       {"B", "secure random source failed"}},
      {"random fails drawing the IV, libcrypto error", 2, entropy, 0, {}, SIZE_MAX, 96, 1, {"B", describe(entropy)}},
      {"write of B fails", 0, {}, 1, brokenPipe, SIZE_MAX, 0, 1, {"B", "Write(B): Broken pipe"}},
      {"write of B fails part way", 0, {}, 3, reset, 40, 80, 3, {"B", "Write(B): Connection reset by peer"}},
      {"write of the IV fails", 0, {}, 2, brokenPipe, SIZE_MAX, 96, 2, {"B", "Broken pipe"}},
      {"write of the greeting fails", 0, {}, 3, reset, SIZE_MAX, 112, 3, {"B", "Connection reset by peer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    randomScript = {0, c.failingRandom, c.randomError};
    auto script = std::make_shared<StreamScript>();
    script->input = validPublicValue();
    script->chunk = c.chunk;
    script->failingWrite = c.failingWrite;
    script->writeError = c.writeError;

    LogCapture capture;
    asio::io_context context;
    asio::co_spawn(context, runSession(FakeStream(context.get_executor(), script), scriptedRandom, 10s, false),
                   asio::detached);
    context.run();

    EXPECT_EQ(script->closes, 1);
    EXPECT_EQ(script->readOffset, 96u);
    EXPECT_EQ(script->written.size(), c.written);
    EXPECT_EQ(script->writeCalls, c.writeCalls);
    std::vector<std::string> log = capture.messages();
    ASSERT_EQ(log.size(), c.log.size()) << ::testing::PrintToString(log);
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (c.log[i] != "B") {
        EXPECT_EQ(log[i], c.log[i]);
      } else if (script->written.size() >= 96) {
        EXPECT_EQ(log[i], "B: " + decimal(decode(Bytes(script->written.begin(), script->written.begin() + 96))));
      } else {
        EXPECT_TRUE(log[i].size() > 3 && log[i].rfind("B: ", 0) == 0 &&
                    log[i].find_first_not_of("0123456789", 3) == std::string::npos)
            << log[i];
      }
    }
  }
}

TEST(FailurePaths, ShortOrTrivialInputNeverDrawsRandomOrWrites) {
  const mpz_class& p = testModulus();
  struct Case {
    const char* name;
    Bytes input;
    const char* line;
  };
  const Case cases[] = {
      {"nothing", {}, "Read(ya):  EOF"},
      {"95 bytes", Bytes(95, 0x42), "Read(ya):  unexpected EOF"},
      {"zero", encode96(0), "trivial key"},
      {"one", encode96(1), "trivial key"},
      {"p - 1", encode96(p - 1), "trivial key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    randomScript = {};
    auto script = std::make_shared<StreamScript>();
    script->input = c.input;
    script->chunk = 5;
    LogCapture capture;
    asio::io_context context;
    asio::co_spawn(context, runSession(FakeStream(context.get_executor(), script), scriptedRandom, 10s, false),
                   asio::detached);
    context.run();
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(randomScript.calls, 0);
    EXPECT_EQ(script->writeCalls, 0);
    EXPECT_EQ(script->closes, 1);
  }
}

using Local = UseTuple::as_default_on_t<asio::local::stream_protocol::socket>;

TEST(HandshakeDeadline, ServerConstantIsThirtySeconds) { EXPECT_EQ(handshakeTimeout, std::chrono::seconds(30)); }

TEST(HandshakeDeadline, SilentClientIsCutOffWithReadTimedOut) {
  LogCapture capture;
  asio::io_context context;
  Local client(context), server(context);
  asio::local::connect_pair(client, server);
  bool done = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await runSession(std::move(server), secureRandom, 200ms, false);
        done = true;
      },
      asio::detached);
  context.run_for(20s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(context.stopped());  // nothing of the session is left pending
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Read(ya):  read timed out"});
  std::uint8_t byte;
  std::error_code error;
  EXPECT_EQ(client.read_some(asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, asio::error::eof);  // closed without a byte sent
}

TEST(HandshakeDeadline, CountsFromTheStartNotFromTheLastByte) {
  // A client that sends a byte every 40 ms keeps the read busy, but the
  // deadline still ends the session long before the 96th byte.
  LogCapture capture;
  asio::io_context context;
  Local client(context), server(context);
  asio::local::connect_pair(client, server);
  bool done = false;
  int sent = 0, sentWhenDone = -1;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await runSession(std::move(server), secureRandom, 300ms, false);
        done = true;
        sentWhenDone = sent;
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        Timer pause(context);
        const std::uint8_t byte = 7;
        while (!done && sent < 95) {
          auto [error, n] = co_await asio::async_write(client, asio::buffer(&byte, 1));
          if (error) break;
          ++sent;
          pause.expires_after(40ms);
          co_await pause.async_wait();
        }
      },
      asio::detached);
  context.run_for(20s);
  ASSERT_TRUE(done);
  EXPECT_GT(sentWhenDone, 0);
  EXPECT_LT(sentWhenDone, 95);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Read(ya):  read timed out"});
}

TEST(HandshakeDeadline, PromptClientIsServedAndNoTimerOutlivesTheSession) {
  // With an hour's deadline, the context can only run out of work before
  // run_for's bound if the session's timer went away with the session.
  LogCapture capture;
  asio::io_context context;
  Local client(context), server(context);
  asio::local::connect_pair(client, server);
  asio::co_spawn(context, runSession(std::move(server), secureRandom, std::chrono::hours(1), false), asio::detached);
  Bytes reply(200);
  std::size_t got = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(validPublicValue()));
        auto [error, n] = co_await asio::async_read(client, asio::buffer(reply));
        got = n;
        EXPECT_EQ(error, asio::error::eof);
        client.close();
      },
      asio::detached);
  context.run_for(20s);
  EXPECT_TRUE(context.stopped());
  ASSERT_EQ(got, 144u);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"B: " + decimal(decode(Bytes(reply.begin(), reply.begin() + 96)))});
}

}  // namespace
}  // namespace dhgreet::testing
