// A loop's busy share, and the choice of the loop that takes the next
// connections, on a clock the test sets.
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "transport/load.h"

namespace dhgreet {
namespace {

using namespace std::chrono_literals;
using Clock = LoopLoad::Clock;

// The busy share after alternating stretches of work and waiting, against
// the same fading average worked out here by hand: each stretch of length
// d moves the share towards 1 (working) or 0 (waiting) by 1 - e^(-d/w).
TEST(LoopLoad, FadesTowardsTheShareOfTimeNotWaiting) {
  const Clock::time_point start{};
  LoopLoad load(10ms, start);
  struct Stretch {
    bool working;
    std::chrono::microseconds length;
  };
  const std::vector<Stretch> stretches = {{true, 5ms},  {false, 1ms}, {true, 20ms},
                                          {false, 30ms}, {true, 2ms},  {false, 500us}};
  Clock::time_point now = start;
  double expected = 0;
  for (const Stretch& s : stretches) {
    const double kept = std::exp(-std::chrono::duration<double>(s.length).count() / 0.010);
    expected = s.working ? 1 - (1 - expected) * kept : expected * kept;
    now += s.length;
    if (s.working) {
      load.waiting(now);
    } else {
      load.woke(now);
    }
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    SCOPED_TRACE(::testing::Message() << "at " << at << " us");
    EXPECT_NEAR(load.busy(now), expected, 1e-4);
  }
  // Read from another thread while the loop waits, or while it works, the
  // share goes on fading the way the stretch under way takes it.
  load.waiting(now + 1ms);
  EXPECT_NEAR(load.busy(now + 1ms), 1 - (1 - expected) * std::exp(-0.1), 1e-4);
  EXPECT_LT(load.busy(now + 60ms), 0.01);
  load.woke(now + 60ms);
  EXPECT_GT(load.busy(now + 120ms), 0.99);
}

TEST(LoopLoad, ANewLoopIsIdle) {
  const Clock::time_point start = Clock::now();
  LoopLoad load(10ms, start);
  EXPECT_EQ(load.busy(start), 0);
}

// The first loop that keeps up takes the connections: the holder below the
// spill level, any other below the reclaim level. When none keeps up, or
// the holder spills with a backlog, every loop takes them, until one has
// room below the reclaim level.
TEST(PackedLoop, TheFirstLoopThatKeepsUpTakesTheConnections) {
  struct Case {
    const char* name;
    std::vector<double> busy;
    std::size_t holder;
    bool backlogged;
    bool spreading;
    std::size_t expected;
    bool spread;
  };
  const Case cases[] = {
      {"the first loop keeps them below the spill level", {0.85, 0, 0}, 0, false, false, 0, false},
      {"at the spill level they go to the next loop", {0.9, 0, 0}, 0, false, false, 1, false},
      {"past a busy loop to the first that keeps up", {0.95, 0.7, 0.1, 0}, 0, false, false, 2, false},
      {"back to the first loop once it is below the reclaim level", {0.5, 0.3}, 1, false, false, 0, false},
      {"not while it is between the two levels", {0.7, 0.3}, 1, false, false, 1, false},
      {"a later holder keeps them when no loop before it keeps up", {0.95, 0.8, 0.2}, 2, false, false, 2, false},
      {"every loop saturated: all take them, the least busy first", {0.97, 0.99, 0.95}, 1, false, false, 2, true},
      {"every loop saturated, the holder least busy", {0.97, 0.93, 0.95}, 1, false, false, 1, true},
      {"a tie goes to the holder", {0.95, 0.95}, 1, false, false, 1, true},
      {"one loop saturated: the same, and it has no other", {0.99}, 0, false, false, 0, true},
      {"spreading goes on while every loop is at the reclaim level", {0.6, 0.7, 0.65}, 1, false, true, 1, true},
      {"and ends once one loop is below it", {0.7, 0.7, 0.59}, 1, false, true, 1, false},
      {"to the first loop that keeps up", {0.95, 0.5, 0.59}, 2, false, true, 1, false},
      {"the holder below the spill level ends nothing by itself", {0.8, 0.7, 0.6}, 0, false, true, 0, true},
      {"a holder with a backlog spreads when it spills", {0.9, 0.1, 0}, 0, true, false, 0, true},
      {"and keeps the listener below the spill level", {0.85, 0.1, 0}, 0, true, false, 0, false},
      {"a holder with a backlog at the spill level keeps it going", {0.95, 0.7, 0.5}, 0, true, true, 0, true},
      {"which ends once its backlog is gone", {0.95, 0.7, 0.5}, 0, false, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packing chosen =
        packedLoop(c.busy.size(), c.holder, [&](std::size_t j) { return c.busy[j]; }, 0.9, 0.6, c.backlogged,
                   c.spreading);
    EXPECT_EQ(chosen.loop, c.expected);
    EXPECT_EQ(chosen.spread, c.spread);
  }
}

}  // namespace
}  // namespace dhgreet
