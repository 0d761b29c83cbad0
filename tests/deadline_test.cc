// The deadlines of one event loop on its one timer: each passes in the order
// it falls due whatever the order it was listed in, not before its time,
// and one that ends first never runs its expiry.
#include "transport/deadline.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace dhgreet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Watched {
  std::string name;
  Clock::duration length;
  bool endsFirst = false;  // destroyed before it falls due
  std::optional<Clock::duration> passedAfter;
};

TEST(Deadlines, PassInTheOrderTheyFallDueAndNotBeforeTheirTime) {
  struct Case {
    const char* name;
    std::vector<Watched> listed;
    std::vector<std::string> expected;  // the order of the expiries
  };
  const Case cases[] = {
      {"listed in the order they fall due", {{"a", 50ms}, {"b", 100ms}, {"c", 150ms}}, {"a", "b", "c"}},
      {"a shorter one listed last goes first", {{"a", 150ms}, {"b", 100ms}, {"c", 50ms}}, {"c", "b", "a"}},
      {"mixed", {{"a", 100ms}, {"b", 50ms}, {"c", 150ms}, {"d", 75ms}}, {"b", "d", "a", "c"}},
      {"one that ends first never passes", {{"a", 50ms}, {"b", 100ms, true}, {"c", 150ms}}, {"a", "c"}},
      {"the first ends first: the timer set for it finds nothing", {{"a", 50ms, true}, {"b", 100ms}}, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    std::vector<Watched> watched = c.listed;
    std::vector<std::string> order;
    struct Target {
      Watched* watched;
      std::vector<std::string>* order;
      Clock::time_point start;
    };
    std::vector<Target> targets;
    targets.reserve(watched.size());
    std::vector<std::unique_ptr<Deadline>> deadlines;
    const Clock::time_point start = Clock::now();
    for (Watched& w : watched) {
      targets.push_back({&w, &order, start});
      deadlines.push_back(std::make_unique<Deadline>(
          context.get_executor(), w.length,
          [](void* target) {
            auto* t = static_cast<Target*>(target);
            t->order->push_back(t->watched->name);
            t->watched->passedAfter = Clock::now() - t->start;
          },
          &targets.back()));
    }
    for (std::size_t i = 0; i < watched.size(); ++i)
      if (watched[i].endsFirst) deadlines[i].reset();
    context.run_for(5s);  // runs out of work once the last has passed
    EXPECT_TRUE(context.stopped());
    EXPECT_EQ(order, c.expected);
    for (std::size_t i = 0; i < watched.size(); ++i) {
      SCOPED_TRACE(watched[i].name);
      if (watched[i].endsFirst) continue;
      ASSERT_TRUE(watched[i].passedAfter);
      EXPECT_GE(*watched[i].passedAfter, watched[i].length);
      EXPECT_TRUE(deadlines[i]->passed());
    }
  }
}

// A loop that goes away with deadlines listed runs none of them.
TEST(Deadlines, ALoopThatGoesAwayRunsNoExpiry) {
  bool ran = false;
  std::optional<Deadline> deadline;
  {
    asio::io_context context;
    deadline.emplace(context.get_executor(), 1h, [](void* flag) { *static_cast<bool*>(flag) = true; }, &ran);
    context.run_for(10ms);
    deadline.reset();
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace dhgreet
