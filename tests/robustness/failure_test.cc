// The session's failure paths, its handshake deadline and the bounds of its
// lingering close, in-process: the session runs over an in-memory stream or
// a local socket pair on an io_context of the test, with a random source
// that fails on demand.
#include <array>
#include <chrono>
#include <optional>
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

#include "crypto/libcrypto.h"
#include "transport/linger.h"
#include "counters/counters.h"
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

// A public value 2^a mod p for a fixed a, which opens the replies.
const mpz_class clientExponent("123456789abcdef0123456789abcdef", 16);
Bytes validPublicValue() {
  mpz_class A, two = 2;
  mpz_powm(A.get_mpz_t(), two.get_mpz_t(), clientExponent.get_mpz_t(), testModulus().get_mpz_t());
  return encode96(A);
}

// What libcrypto reports when its random generator cannot get entropy.
std::error_code libcryptoRandomError() {
  ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
  return cryptoError(CryptoErrc::randomFailed);
}

// The sessions' outcome counts (counters/counters.h), and a check that
// exactly one session ended, with `outcome`, since `before`.
using metrics::Outcome;
using OutcomeCounts = std::array<std::uint64_t, metrics::outcomeCount>;
OutcomeCounts outcomeCounts() { return metrics::totals().outcomes; }
void expectOneOutcome(const OutcomeCounts& before, Outcome outcome) {
  const OutcomeCounts after = outcomeCounts();
  for (std::size_t i = 0; i < metrics::outcomeCount; ++i)
    EXPECT_EQ(after[i] - before[i], i == static_cast<std::size_t>(outcome) ? 1u : 0u)
        << metrics::outcomeLabel(static_cast<Outcome>(i));
}

TEST(FailurePaths, EachFailureLogsExactlyItsLineAndSendsNothingAfterIt) {
  const std::error_code brokenPipe = asio::error::broken_pipe;
  const std::error_code reset = asio::error::connection_reset;
  const std::error_code entropy = libcryptoRandomError();
  ASSERT_NE(describe(entropy), describe(CryptoErrc::randomFailed));
  // The output breaks at byte offset `breakAt` of the 144: B is bytes 0-95,
  // the IV 96-111, the sealed greeting 112-143. "B" stands for the line
  // "B: " and B in decimal, checked against the bytes of B when they went
  // out; every reply that is whole must open under the client's key.
  struct Case {
    const char* name;
    int failingRandom;
    std::error_code randomError;
    std::size_t breakAt;
    std::error_code writeError;
    std::size_t written;
    std::vector<std::string> log;
    Outcome outcome;  // counted for the metrics
  };
  const Outcome greeted = Outcome::greeted, internal = Outcome::internalError, write = Outcome::writeFailed;
  const Case cases[] = {
      {"no failure", 0, {}, SIZE_MAX, {}, 144, {"B"}, greeted},
      {"random fails drawing b", 1, CryptoErrc::randomFailed, SIZE_MAX, {}, 0, {}, internal},
      {"random fails drawing b, libcrypto error", 1, entropy, SIZE_MAX, {}, 0, {}, internal},
      {"random fails drawing the IV", 2, CryptoErrc::randomFailed, SIZE_MAX, {}, 96, {"B", "secure random source failed"}, internal},
      {"random fails drawing the IV, libcrypto error", 2, entropy, SIZE_MAX, {}, 96, {"B", describe(entropy)}, internal},
      {"breaks before B", 0, {}, 0, brokenPipe, 0, {"B", "Write(B): Broken pipe"}, write},
      {"breaks inside B", 0, {}, 40, reset, 40, {"B", "Write(B): Connection reset by peer"}, write},
      {"breaks at the last byte of B", 0, {}, 95, brokenPipe, 95, {"B", "Write(B): Broken pipe"}, write},
      {"breaks before the IV", 0, {}, 96, brokenPipe, 96, {"B", "Broken pipe"}, write},
      {"breaks inside the IV", 0, {}, 100, reset, 100, {"B", "Connection reset by peer"}, write},
      {"breaks before the greeting", 0, {}, 112, reset, 112, {"B", "Connection reset by peer"}, write},
      {"breaks at the last byte", 0, {}, 143, brokenPipe, 143, {"B", "Broken pipe"}, write},
      {"breaks after the last byte", 0, {}, 144, brokenPipe, 144, {"B"}, greeted},
  };
  // Each case in one write per message, and in transfers of 7 and 40 bytes.
  for (std::size_t chunk : {SIZE_MAX, std::size_t{7}, std::size_t{40}})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      randomScript = {0, c.failingRandom, c.randomError};
      auto script = std::make_shared<StreamScript>();
      script->input = validPublicValue();
      script->chunk = chunk;
      script->breakAt = c.breakAt;
      script->writeError = c.writeError;

      LogCapture capture;
      const OutcomeCounts before = outcomeCounts();
      asio::io_context context;
      asio::co_spawn(context,
                     runSession(FakeStream(context.get_executor(), script), scriptedRandom, fakeStreamSettings, false),
                     asio::detached);
      context.run();

      expectOneOutcome(before, c.outcome);
      EXPECT_EQ(script->closes, 1);
      EXPECT_EQ(script->readOffset, 96u);
      const Bytes& out = script->written;
      ASSERT_EQ(out.size(), c.written);
      std::vector<std::string> log = capture.messages();
      ASSERT_EQ(log.size(), c.log.size()) << ::testing::PrintToString(log);
      for (std::size_t i = 0; i < log.size(); ++i) {
        if (c.log[i] != "B") {
          EXPECT_EQ(log[i], c.log[i]);
        } else if (out.size() >= 96) {
          EXPECT_EQ(log[i], "B: " + decimal(decode(Bytes(out.begin(), out.begin() + 96))));
        } else {
          // Fewer bytes went out than B has: the logged B must begin with them.
          ASSERT_EQ(log[i].rfind("B: ", 0), 0u) << log[i];
          mpz_class logged(log[i].substr(3), 10);
          Bytes full = encode96(logged);
          EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin())) << log[i];
        }
      }
      if (out.size() == 144) {
        mpz_class s;
        mpz_powm(s.get_mpz_t(), decode(Bytes(out.begin(), out.begin() + 96)).get_mpz_t(),
                 clientExponent.get_mpz_t(), testModulus().get_mpz_t());
        EXPECT_EQ(cbcDecrypt(keyFor(s), Bytes(out.begin() + 96, out.begin() + 112), Bytes(out.begin() + 112, out.end())),
                  expectedGreeting());
      }
    }
}

TEST(FailurePaths, ShortOrTrivialInputNeverDrawsRandomOrWrites) {
  const mpz_class& p = testModulus();
  struct Case {
    const char* name;
    Bytes input;
    const char* line;
    Outcome outcome;
  };
  const Case cases[] = {
      {"nothing", {}, "Read(ya):  EOF", Outcome::eof},
      {"95 bytes", Bytes(95, 0x42), "Read(ya):  unexpected EOF", Outcome::unexpectedEof},
      {"zero", encode96(0), "trivial key", Outcome::trivialKey},
      {"one", encode96(1), "trivial key", Outcome::trivialKey},
      {"p - 1", encode96(p - 1), "trivial key", Outcome::trivialKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    randomScript = {};
    auto script = std::make_shared<StreamScript>();
    script->input = c.input;
    script->chunk = 5;
    LogCapture capture;
    const OutcomeCounts before = outcomeCounts();
    asio::io_context context;
    asio::co_spawn(context,
                   runSession(FakeStream(context.get_executor(), script), scriptedRandom, fakeStreamSettings, false),
                   asio::detached);
    context.run();
    expectOneOutcome(before, c.outcome);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(randomScript.calls, 0);
    EXPECT_TRUE(script->written.empty());
    EXPECT_EQ(script->closes, 1);
  }
}

using Local = UseTuple::as_default_on_t<asio::local::stream_protocol::socket>;

TEST(HandshakeDeadline, SilentClientIsCutOffWithReadTimedOut) {
  LogCapture capture;
  const OutcomeCounts before = outcomeCounts();
  asio::io_context context;
  Local client(context), server(context);
  asio::local::connect_pair(client, server);
  bool done = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await runSession(std::move(server), secureRandom, Settings{.handshakeTimeout = 200ms}, false);
        done = true;
      },
      asio::detached);
  context.run_for(20s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(context.stopped());  // nothing of the session is left pending
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Read(ya):  read timed out"});
  expectOneOutcome(before, Outcome::readTimedOut);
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
        co_await runSession(std::move(server), secureRandom, Settings{.handshakeTimeout = 300ms}, false);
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

TEST(HandshakeDeadline, PromptClientIsServedAndNothingOfTheSessionOutlivesItsDeadline) {
  // The loop's deadline timer is left set when a session is served in time,
  // and fires once more at most: with a deadline of 2 s, the context runs
  // out of work well before run_for's bound, unless the session left work
  // behind it or the timer set itself again for a session that is gone.
  LogCapture capture;
  asio::io_context context;
  Local client(context), server(context);
  asio::local::connect_pair(client, server);
  const Settings settings{.handshakeTimeout = std::chrono::seconds(2)};
  asio::co_spawn(context, runSession(std::move(server), secureRandom, settings, false), asio::detached);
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

// With input left unread, the close drops what the peer sends until the
// bytes or the time of its settings run out, whichever comes first; the
// peer here never closes. Either way the peer then sees the end of stream:
// with input left unread from the shutdown before the lingering, with none
// from the close itself, which follows at once.
TEST(LingeringClose, StopsAtTheBoundsOfItsSettings) {
  struct Case {
    const char* name;
    std::size_t unread;  // bytes waiting when the close begins
    Settings settings;
    std::size_t left;    // bytes still unread when it ends
    bool timesOut;       // ends at lingerTimeout
  };
  const Case cases[] = {
      {"nothing unread: no lingering", 0, {.lingerTimeout = 10s, .lingerBytes = 1000}, 0, false},
      {"more than lingerBytes", 5000, {.lingerTimeout = 10s, .lingerBytes = 1000}, 4000, false},
      {"less than lingerBytes", 100, {.lingerTimeout = 200ms, .lingerBytes = 1000}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    Local client(context), server(context);
    asio::local::connect_pair(client, server);
    asio::write(client, asio::buffer(Bytes(c.unread, 0x5A)));
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> took;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await closeGracefully(server, c.settings);
          took = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
    context.run_for(20s);
    ASSERT_TRUE(took);
    std::error_code error;
    EXPECT_EQ(server.available(error), c.left);
    if (c.timesOut) {
      EXPECT_GE(*took, c.settings.lingerTimeout);
      EXPECT_LT(*took, 1500ms);  // not the default's 2 s
    } else {
      EXPECT_LT(*took, 5s);  // not the 10 s of lingerTimeout
    }
    if (c.unread == 0) server.close();
    std::uint8_t byte;
    EXPECT_EQ(client.read_some(asio::buffer(&byte, 1), error), 0u);
    EXPECT_EQ(error, asio::error::eof);
  }
}

}  // namespace
}  // namespace dhgreet::testing
