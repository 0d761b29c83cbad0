// The cost of idle connections: 10,000 of them (or as many as the
// descriptor limits allow) held open against the real dhgreetd, the growth
// of its resident memory per connection, and a handshake beside them.
#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "port/port.h"
#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Median wall time of `count` complete exchanges, in milliseconds.
double medianHandshakeMs(unsigned short port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(exchangeWith(port).plain, expectedGreeting());
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

TEST(IdleConnections, CostAtMostSixteenKilobytesEachAndDoNotStopService) {
  constexpr std::size_t wanted = 10000;
  // The server raises its own soft limit to the hard limit it inherits,
  // which is this process's.
  std::size_t limit = port::raiseDescriptorLimit();
  std::size_t count = std::min(wanted, limit > 100 ? limit - 100 : 0);
  if (count < wanted) std::printf("descriptor limit %zu: holding %zu idle connections\n", limit, count);
  if (count < 1000) GTEST_SKIP() << "the hard limit on descriptors (" << limit << ") is too low";

  LoggedServer server;
  // Warm up the allocator and the workers before the first reading.
  double alone = medianHandshakeMs(server.port(), 101);
  std::size_t base = server.openDescriptors();
  long beforeKb = server.residentKb();

  auto openStart = Clock::now();
  std::vector<std::unique_ptr<Connection>> idle;
  idle.reserve(count);
  for (std::size_t i = 0; i < count; ++i) idle.push_back(std::make_unique<Connection>(server.port()));
  auto end = Clock::now() + 20s;
  while (server.openDescriptors() < base + count && Clock::now() < end) std::this_thread::sleep_for(20ms);
  const std::size_t open = server.openDescriptors(), accepted = open > base ? open - base : 0;
  std::this_thread::sleep_for(200ms);
  long afterKb = server.residentKb();
  double beside = medianHandshakeMs(server.port(), 21);
  double held = std::chrono::duration<double>(Clock::now() - openStart).count();

  // The figures mean something only if every connection was accepted and
  // was still waiting in its read when measured, that is before the first
  // of them reached its 30-second deadline. A machine loaded enough (or a
  // sanitizer slow enough) to miss that cannot run this test; the server
  // must still serve, though.
  const bool inTime = accepted >= count && held < 30.0;
  for (auto& c : idle) c->reset();  // a reset leaves no TIME_WAIT behind
  idle.clear();
  EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
  EXPECT_TRUE(server.running());
  if (!inTime)
    GTEST_SKIP() << "precondition not met on this machine: " << accepted << " of " << count
                 << " connections accepted within 20 s, measured after " << std::fixed << std::setprecision(1) << held << " s (must be under 30 s)";

  double perConnection = static_cast<double>(afterKb - beforeKb) * 1024.0 / static_cast<double>(count);
  std::printf("%zu idle connections: VmRSS %ld -> %ld KiB, %.0f bytes per connection\n", count, beforeKb, afterKb,
              perConnection);
  std::printf("handshake median: %.2f ms alone, %.2f ms beside the idle connections\n", alone, beside);
  if (sanitized) {
    std::printf("resident memory not checked: the sanitizers' allocators keep freed memory\n");
    return;
  }
  EXPECT_LE(perConnection, 16.0 * 1024);
}

}  // namespace
}  // namespace dhgreet::testing
