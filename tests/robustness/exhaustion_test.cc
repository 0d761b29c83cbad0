// A full descriptor table against the real dhgreetd, started under a limit
// on open descriptors (soft and hard, so that raising the soft limit to
// the hard one gains nothing): idle connections are cut to make room for
// clients that speak, also when they reconnect as soon as they are cut,
// accepts that fail do not spin, and a drain at the limit serves every
// client that sent A.
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "flood.h"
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

// A drain at the limit, with the server stopped (SIGSTOP) while its queue
// fills: idle connections, and clients that sent A spread evenly among
// them. Every one of the latter is greeted, though only a few connections
// fit at a time: the drain takes the queue as sessions end and as idle
// ones are cut for room, and the server exits 0 once the idle ones it
// accepted leave.
struct QueuedDrain {
  int nofile;
  std::size_t idle, speaking;
};

void PrintTo(const QueuedDrain& c, std::ostream* out) {
  *out << c.idle << " idle and " << c.speaking << " that sent A at " << c.nofile;
}

class DrainAtTheLimit : public ::testing::TestWithParam<QueuedDrain> {};

TEST_P(DrainAtTheLimit, ServesEveryQueuedClientThatSentA) {
  const QueuedDrain c = GetParam();
  const std::size_t total = c.idle + c.speaking;
  if (!raiseOwnDescriptorLimit(total + 64)) GTEST_SKIP() << "the test's own descriptor limit is below " << total + 64;
  LoggedServer server({}, c.nofile);
  ::kill(server.pid(), SIGSTOP);
  QueuedClients clients = queueClients(server.port(), c.idle, c.speaking, 40s);
  ASSERT_EQ(clients.speaking.size(), c.speaking);
  const auto start = Clock::now();
  ::kill(server.pid(), SIGTERM);
  ::kill(server.pid(), SIGCONT);

  const std::size_t count = greeted(clients);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("drain at %d descriptors, %zu idle and %zu that sent A queued: %zu greeted in %.2f s\n", c.nofile,
              c.idle, c.speaking, count, seconds);
  EXPECT_EQ(count, c.speaking);
  // The idle ones that were not cut for room are still served by the
  // drain: it ends once they go, well within a unit's 40 s stop timeout.
  for (auto& conn : clients.connections) conn->reset();
  EXPECT_EQ(server.waitExit(30s), std::optional<int>(0));
  std::vector<std::string> lines = server.logLines();
  EXPECT_EQ(countContaining(lines, "B: "), c.speaking);
  std::string bad;
  EXPECT_TRUE(linesMatch(lines,
                         {"B: \\d+", "Read\\(ya\\):  (read timed out|EOF|Connection reset by peer)",
                          "Accept: Too many open files"},
                         &bad))
      << bad;
}

INSTANTIATE_TEST_SUITE_P(Queued, DrainAtTheLimit,
                         ::testing::Values(QueuedDrain{64, 60, 40}, QueuedDrain{64, 0, 2000},
                                           QueuedDrain{256, 2500, 500}),
                         [](const auto& info) {
                           return "nofile" + std::to_string(info.param.nofile) + "_" +
                                  std::to_string(info.param.idle) + "idle_" + std::to_string(info.param.speaking) +
                                  "speaking";
                         });

// An idle flood of ten times the descriptor limit from one process, which
// opens each connection again as soon as it is cut: clients that speak
// beside it are still served within their 3 s, and the server does not
// spin meanwhile, nor follow the flood's pace (the cuts are paced).
class FloodAtTheLimit : public ::testing::TestWithParam<int> {};

TEST_P(FloodAtTheLimit, ClientsThatSpeakAreServed) {
  const int nofile = GetParam();
  const std::size_t floodSize = 10 * static_cast<std::size_t>(nofile), honest = 60;
  if (!raiseOwnDescriptorLimit(floodSize + 64))
    GTEST_SKIP() << "the test's own descriptor limit is below " << floodSize + 64;
  LoggedServer server({}, nofile);
  IdleFlood flood(server.port(), floodSize);
  // Until the flood holds what the server can hold, and the queue behind.
  auto end = Clock::now() + 10s;
  while (flood.reopened() < floodSize && Clock::now() < end) std::this_thread::sleep_for(20ms);
  const double cpuBefore = server.cpuSeconds();
  const auto start = Clock::now();
  const Honest result = honestClients(server.port(), honest, 4, 3000ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = server.cpuSeconds() - cpuBefore;
  std::printf("reconnecting flood of %zu at a limit of %d: %zu of %zu speaking clients served within 3 s, server CPU "
              "%.0f %% of a core, %zu flood connections reopened\n",
              floodSize, nofile, result.served, honest, 100 * cpu / seconds, flood.reopened());
  // Most of them at least (a loaded machine may delay a few); under the
  // sanitizers, whose server is several times slower, half.
  EXPECT_GE(result.served, sanitized ? honest / 2 : honest * 9 / 10);
  if (!sanitized) {
    EXPECT_LT(cpu, 0.5 * seconds);
  }
  EXPECT_TRUE(server.running());
  std::string bad;
  EXPECT_TRUE(linesMatch(server.logLines(), {"B: \\d+", "Read\\(ya\\):  read timed out", "Accept: Too many open files"},
                         &bad))
      << bad;
}

INSTANTIATE_TEST_SUITE_P(Reconnecting, FloodAtTheLimit, ::testing::Values(64, 256),
                         [](const auto& info) { return "nofile" + std::to_string(info.param); });

}  // namespace
}  // namespace dhgreet::testing
