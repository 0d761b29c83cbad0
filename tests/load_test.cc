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

// Until its runner starts, however long the process takes to get there.
TEST(LoopLoad, ANewLoopIsIdle) {
  const Clock::time_point start = Clock::now();
  LoopLoad load(10ms, start);
  EXPECT_EQ(load.busy(start), 0);
  EXPECT_EQ(load.busy(start + 50ms), 0);
  load.woke(start + 50ms);
  EXPECT_EQ(load.busy(start + 50ms), 0);
  EXPECT_GT(load.busy(start + 60ms), 0.6);
}

// The first loop that keeps up takes the connections: the holder below the
// spill level, any other below the reclaim level.
TEST(PackedLoop, TheFirstLoopThatKeepsUpTakesTheConnections) {
  struct Case {
    const char* name;
    std::vector<double> busy;
    std::size_t holder;
    std::size_t expected;
  };
  const Case cases[] = {
      {"one loop keeps its connections whatever its load", {0.99}, 0, 0},
      {"the first loop keeps them below the spill level", {0.85, 0, 0}, 0, 0},
      {"at the spill level they go to the next loop", {0.9, 0, 0}, 0, 1},
      {"past a busy loop to the first that keeps up", {0.95, 0.7, 0.1, 0}, 0, 2},
      {"back to the first loop once it is below the reclaim level", {0.5, 0.3}, 1, 0},
      {"not while it is between the two levels", {0.7, 0.3}, 1, 1},
      {"a later holder keeps them when no loop before it keeps up", {0.95, 0.8, 0.2}, 2, 2},
      {"every loop saturated: the least busy takes them", {0.97, 0.99, 0.95}, 1, 2},
      {"every loop saturated, the holder least busy: it keeps them", {0.97, 0.93, 0.95}, 1, 1},
      {"a tie goes to the holder", {0.95, 0.95}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t chosen =
        packedLoop(c.busy.size(), c.holder, [&](std::size_t j) { return c.busy[j]; }, 0.9, 0.6);
    EXPECT_EQ(chosen, c.expected);
  }
}

// A holder that spills hands the listener on, or, when connections wait
// for it in the listener's queue or no loop keeps up, is joined by the next
// loop; more join, one at a time as those before them fill, and the last
// leaves once the load fits on fewer. With none joined, the listener goes
// back to an earlier loop with room.
TEST(PackingStep, AHolderThatSpillsHandsOnOrIsJoined) {
  using J = Joined;
  using S = PackingStep;
  struct Case {
    const char* name;
    std::vector<double> busy;
    std::vector<J> joined;
    std::size_t holder;
    bool backlogged;
    S::Kind kind;
    std::size_t loop;
  };
  const Case cases[] = {
      {"a holder below the spill level keeps the listener", {0.85, 0, 0}, {J::no, J::no, J::no}, 0, true, S::keep, 0},
      {"one that spills hands it to the next loop", {0.9, 0, 0}, {J::no, J::no, J::no}, 0, false, S::handOff, 1},
      {"past a busy loop to the first that keeps up", {0.95, 0.7, 0.1}, {J::no, J::no, J::no}, 0, false, S::handOff,
       2},
      {"with connections waiting for it, the next loop joins it", {0.9, 0, 0}, {J::no, J::no, J::no}, 0, true,
       S::join, 1},
      {"as when no loop keeps up", {0.95, 0.7, 0.8}, {J::no, J::no, J::no}, 0, false, S::join, 1},
      {"the first loop in order, before the holder too", {0.7, 0.95, 0}, {J::no, J::no, J::no}, 1, true, S::join, 0},
      {"more join only once those that did are busy", {0.95, 0.5, 0}, {J::no, J::yes, J::no}, 0, true, S::keep, 0},
      {"and not one that joined recently", {0.95, 0.2, 0}, {J::no, J::recently, J::no}, 0, true, S::keep, 0},
      {"then the next one joins", {0.95, 0.7, 0}, {J::no, J::yes, J::no}, 0, false, S::join, 2},
      {"every loop joined: nothing more", {0.99, 0.99}, {J::no, J::yes}, 0, true, S::keep, 0},
      {"below the spill level the last to join leaves when below the reclaim level", {0.8, 0.7, 0.5},
       {J::no, J::yes, J::yes}, 0, false, S::leave, 2},
      {"the last in order, even when an earlier one has less to do", {0.8, 0.3, 0.5}, {J::no, J::yes, J::yes}, 0,
       false, S::leave, 2},
      {"not one that joined recently", {0.8, 0.5, 0.1}, {J::no, J::yes, J::recently}, 0, false, S::leave, 1},
      {"busy loops that joined stay", {0.8, 0.7, 0.65}, {J::no, J::yes, J::yes}, 0, false, S::keep, 0},
      {"with none joined the listener goes back to the first loop with room", {0.5, 0.3}, {J::no, J::no}, 1, false,
       S::handOff, 0},
      {"not while it is between the two levels", {0.7, 0.3}, {J::no, J::no}, 1, false, S::keep, 1},
      {"nor while a loop has joined: it joins instead", {0.5, 0.95, 0.7}, {J::no, J::no, J::yes}, 1, false, S::join,
       0},
      {"a loop that is leaving counts as joined", {0.5, 0.8, 0.7}, {J::no, J::no, J::recently}, 1, false, S::keep, 1},
      {"one loop alone keeps it", {0.99}, {J::no}, 0, true, S::keep, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackingStep step = packingStep(
        c.busy.size(), c.holder, [&](std::size_t j) { return c.busy[j]; }, [&](std::size_t j) { return c.joined[j]; },
        c.backlogged, 0.9, 0.6);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.loop, c.loop);
  }
}

}  // namespace
}  // namespace dhgreet
