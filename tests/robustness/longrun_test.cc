// A long run against the real dhgreetd: thousands of handshakes over half
// a minute must leave its resident memory where it was after warm-up, and an
// idle connection opened at the start must be ended by the real 30-second
// handshake deadline.
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "util/settings.h"
#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(LongRun, KeepsMemoryFlatAndEndsAnIdleHandshakeAfterThirtySeconds) {
  LoggedServer server;
  // Opened first and never written to: the real server must end it at its
  // 30-second deadline, counted from the accept, which follows the connect.
  auto idleStart = Clock::now();
  Connection idle(server.port(), 45s);

  // 12,000 handshakes spread evenly over 30 seconds by three clients, one
  // of which now and then leaves half way instead.
  constexpr int clients = 3;
  constexpr int perClient = 4000;
  constexpr int warmUp = 300;  // handshakes before the first reading
  const auto spacing = std::chrono::duration_cast<Clock::duration>(30s) / perClient;
  std::atomic<int> done{0}, failed{0};
  std::atomic<long> warmKb{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perClient && Clock::now() < start + 40s; ++i) {
        std::this_thread::sleep_until(start + i * spacing);
        if (t == 0 && i % 10 == 9) {
          Connection c(server.port());
          c.send(Bytes(40, 1));
          c.reset();
          continue;
        }
        failed += exchangeWith(server.port()).plain != expectedGreeting();
        if (++done == warmUp) warmKb = server.residentKb();
      }
    });
  }
  for (auto& t : threads) t.join();
  long endKb = server.residentKb();
  std::printf("long run: %d handshakes, VmRSS %ld KiB after %d, %ld KiB at the end\n", done.load(), warmKb.load(),
              warmUp, endKb);
  EXPECT_EQ(failed, 0);
  ASSERT_GT(done, warmUp);

  bool closed = idle.closedByPeer();
  double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  std::printf("idle connection closed by the server after %.2f s\n", idleSeconds);
  // The deadline the server runs with, its default, and the 30 s that the
  // operator's page (docs/operating.md) and the log table promise.
  constexpr Settings shipped{};
  static_assert(shipped.handshakeTimeout == std::chrono::seconds(30));
  EXPECT_TRUE(closed);  // within the connection's 45 s
  EXPECT_GE(idleSeconds, std::chrono::duration<double>(shipped.handshakeTimeout).count());
  EXPECT_EQ(server.waitForLines("Read(ya):  read timed out", 1, 5s), 1u);

  if (sanitized) {
    std::printf("resident memory not checked: the sanitizers' allocators keep freed memory\n");
    return;
  }
  EXPECT_LE(endKb - warmKb, 2048) << "resident memory grew";
}

}  // namespace
}  // namespace dhgreet::testing
