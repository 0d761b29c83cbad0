// Descriptor exhaustion against the real dhgreetd, started with a limit of
// 64 open descriptors (soft and hard, so that raising the soft limit to the
// hard one gains nothing) and filled with idle connections.
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "served.h"

namespace dhgreet::testing {
namespace {

TEST(DescriptorExhaustion, AcceptFailsSlowlyWithoutSpinningAndServiceReturns) {
  LoggedServer server({}, 64);
  ASSERT_EQ(exchangeWith(server.port()).plain, expectedGreeting());

  // More idle connections than the server has descriptors; the kernel
  // completes the extra ones into the listen queue, where each accept
  // attempt meets EMFILE.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Connection>(server.port()));
  ASSERT_GE(server.waitForLines("Accept:", 1, 10s), 1u) << server.logText();

  const auto window = 3s;
  std::size_t before = countContaining(server.logLines(), "Accept:");
  double cpuBefore = server.cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::string> lines = server.logLines();
  std::size_t accepts = countContaining(lines, "Accept:") - before;
  double cpu = server.cpuSeconds() - cpuBefore;
  std::printf("descriptors exhausted: %zu Accept: lines in %.2f s (%.1f per second), server CPU %.3f s\n",
              accepts, seconds, static_cast<double>(accepts) / seconds, cpu);

  // At most one attempt per 200 ms pause (plus slack at the window's edges),
  // and the loop keeps trying.
  EXPECT_GE(accepts, 3u);
  EXPECT_LE(static_cast<double>(accepts), seconds / 0.2 + 3);
  EXPECT_LT(cpu, 0.5 * seconds);  // a spinning loop would use a whole core
  std::string bad;
  EXPECT_TRUE(linesMatch(lines, {"B: \\d+", "Accept: Too many open files"}, &bad)) << bad;

  // Once the idle connections go, full service is back.
  for (auto& c : idle) c->reset();
  idle.clear();
  Exchange x = exchangeWith(server.port());
  EXPECT_EQ(x.plain, expectedGreeting());
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace dhgreet::testing
