// A full descriptor table against the real dhgreetd, started under a limit
// on open descriptors (soft and hard, so that raising the soft limit to
// the hard one gains nothing): idle connections are cut to make room for
// clients that speak, accepts that fail do not spin, and a drain at the
// limit serves every client that sent A.
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Idle = std::vector<std::unique_ptr<Connection>>;

Idle openIdle(unsigned short port, std::size_t count) {
  Idle idle;
  for (std::size_t i = 0; i < count; ++i) idle.push_back(std::make_unique<Connection>(port));
  return idle;
}

// Runs `count` clients that send A at once and read the reply, from
// `threads` threads side by side; returns how many got a reply that
// decrypts within `timeout`, counted from their connect.
std::size_t speakingClients(unsigned short port, std::size_t count, std::size_t threads,
                            std::chrono::milliseconds timeout) {
  std::atomic<std::size_t> served{0};
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t)
    running.emplace_back([&, share = count / threads + (t < count % threads)] {
      for (std::size_t i = 0; i < share; ++i) {
        auto start = Clock::now();
        ClientKey key = makeClientKey();
        Connection c(port, timeout);
        if (c.send(key.A) && replyDecrypts(key, c.readAll()) && Clock::now() - start <= timeout) ++served;
      }
    });
  for (std::thread& t : running) t.join();
  return served.load();
}

TEST(DescriptorExhaustion, IdleConnectionsAreCutForClientsThatSpeak) {
  // One process holding more idle connections than the server has
  // descriptors, and 200 clients beside it with 3 s each.
  LoggedServer server({}, 256);
  Idle idle = openIdle(server.port(), 400);
  const std::size_t served = speakingClients(server.port(), 200, 4, 3s);
  std::printf("400 idle connections at a limit of 256: %zu of 200 speaking clients served within 3 s\n", served);
  EXPECT_GE(served, 190u);

  // The oldest idle connections were cut, each logged as a deadline; no
  // client that sent A was; a failed accept, if any, says why. (The log's
  // writer lets lines gather for a moment.)
  server.waitForLines("B: ", served, 5s);
  server.waitForLines("Read(ya):  read timed out", 400 - 256, 5s);
  std::vector<std::string> lines = server.logLines();
  const std::size_t cuts = countContaining(lines, "Read(ya):  read timed out");
  std::printf("%zu idle connections cut, %zu Accept: lines\n", cuts, countContaining(lines, "Accept:"));
  EXPECT_EQ(countContaining(lines, "B: "), served);
  EXPECT_GE(cuts, 400u - 256u);
  std::string bad;
  EXPECT_TRUE(linesMatch(lines, {"B: \\d+", "Read\\(ya\\):  read timed out", "Accept: Too many open files"}, &bad))
      << bad;
  std::size_t closedByServer = 0;
  for (auto& c : idle) {
    c->setTimeout(1ms);
    closedByServer += c->closedByPeer();
  }
  EXPECT_EQ(closedByServer, cuts);
  for (auto& c : idle) c->reset();
  idle.clear();
  EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
  EXPECT_TRUE(server.running());
}

TEST(DescriptorExhaustion, FailedAcceptsPauseWithoutSpinningAndNothingIsLost) {
  // Clients that send A and one byte more, then hold their end open: each
  // is served and then holds its descriptor for the lingering close's 2 s,
  // and none can be cut for room. Once they fill the table, every accept
  // fails until lingering closes end.
  LoggedServer server({}, 64);
  constexpr std::size_t count = 100;
  std::vector<ClientKey> keys(count);
  Idle lingering;
  for (std::size_t i = 0; i < count; ++i) {
    keys[i] = makeClientKey();
    lingering.push_back(std::make_unique<Connection>(server.port(), 20s));
    Bytes message = keys[i].A;
    message.push_back(0);
    ASSERT_TRUE(lingering.back()->send(message));
  }
  ASSERT_GE(server.waitForLines("Accept:", 1, 10s), 1u) << server.logText();

  const auto window = 1500ms;
  std::size_t before = countContaining(server.logLines(), "Accept:");
  double cpuBefore = server.cpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(window);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t accepts = countContaining(server.logLines(), "Accept:") - before;
  double cpu = server.cpuSeconds() - cpuBefore;
  std::printf("descriptors exhausted: %zu Accept: lines in %.2f s (%.1f per second), server CPU %.3f s\n", accepts,
              seconds, static_cast<double>(accepts) / seconds, cpu);
  // At most one attempt per 200 ms pause (plus slack at the window's
  // edges), and the loop keeps trying.
  EXPECT_GE(accepts, 2u);
  EXPECT_LE(static_cast<double>(accepts), seconds / 0.2 + 3);
  EXPECT_LT(cpu, 0.5 * seconds);  // a spinning loop would use a whole core

  // Every client is served in the end: the queue waited for the room.
  std::size_t greeted = 0;
  for (std::size_t i = 0; i < count; ++i) greeted += replyDecrypts(keys[i], lingering[i]->read(144));
  EXPECT_EQ(greeted, count);
  std::string bad;
  EXPECT_TRUE(linesMatch(server.logLines(), {"B: \\d+", "Accept: Too many open files"}, &bad)) << bad;
  EXPECT_TRUE(server.running());
}

TEST(DescriptorExhaustion, DrainAtTheLimitServesEveryClientThatSentA) {
  LoggedServer server({}, 64);
  // Stopped, the server accepts nothing: all 100 connections wait in its
  // queue, and 40 of them have sent A, one in every five idle ones' midst.
  ::kill(server.pid(), SIGSTOP);
  constexpr std::size_t count = 100;
  std::vector<ClientKey> keys;
  Idle connections = openIdle(server.port(), count);
  std::vector<std::size_t> speaking;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 5 != 1 && i % 5 != 3) continue;
    keys.push_back(makeClientKey());
    speaking.push_back(i);
    ASSERT_TRUE(connections[i]->send(keys.back().A));
  }
  ASSERT_EQ(speaking.size(), 40u);
  ::kill(server.pid(), SIGTERM);
  ::kill(server.pid(), SIGCONT);

  std::size_t greeted = 0;
  for (std::size_t k = 0; k < speaking.size(); ++k) {
    Connection& c = *connections[speaking[k]];
    c.setTimeout(10s);
    greeted += replyDecrypts(keys[k], c.readAll());
  }
  std::printf("drain at 64 descriptors: %zu of 40 clients that sent A greeted\n", greeted);
  EXPECT_EQ(greeted, 40u) << server.logText();
  // The idle ones that were not cut for room are still served by the
  // drain: it ends once they go.
  for (auto& c : connections) c->close();
  auto end = Clock::now() + 10s;
  while (server.running() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server.running());
  std::vector<std::string> lines = server.logLines();
  EXPECT_EQ(countContaining(lines, "B: "), 40u);
  std::string bad;
  EXPECT_TRUE(linesMatch(lines, {"B: \\d+", "Read\\(ya\\):  (read timed out|EOF)", "Accept: Too many open files"},
                         &bad))
      << bad;
}

}  // namespace
}  // namespace dhgreet::testing
