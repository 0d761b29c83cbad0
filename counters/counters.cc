/*
 * Counting and reading are kept apart here: a thread adds to the shard it was given on its first
 * count, and totals() later walks the whole array and adds the shards up. The sum is not a
 * snapshot of one instant, since sessions go on being counted while it runs, so accepted, outcomes
 * and times may differ by a few. Failed accepts go another way, into one list under a mutex,
 * searched by error number and description.
 */
#include "counters/counters.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/error.hpp>

#include "port/port.h"
#include "util/errors.h"

namespace dhgreet::metrics {
namespace {

using Counter = std::atomic<std::uint64_t>;

// One thread's counts, on cache lines of its own. Threads beyond
// shardCount share shards; their adds stay correct, only slower.
struct Times {
  std::array<Counter, sessionSecondsBounds.size() + 1> buckets{};
  Counter nanoseconds{0};
};

// The alignment also rounds the size up to a multiple of 64, so neighbours in the array never
// share a cache line.
struct alignas(64) Shard {
  Counter accepted{0};
  std::array<Counter, outcomeCount> outcomes{};
  Times sessions;
  Times greeted;
};

constexpr std::size_t shardCount = 64;
Shard shards[shardCount];
std::atomic<std::size_t> shardsHandedOut{0};

Shard& ownShard() {
  // The initialiser runs once per thread, so the 65th thread draws 64 and shares shard 0 with the
  // first. A shard outlives its threads, which keeps the counts of those that have ended.
  thread_local Shard& shard = shards[shardsHandedOut.fetch_add(1, std::memory_order_relaxed) % shardCount];
  return shard;
}

void add(Counter& counter, std::uint64_t amount = 1) { counter.fetch_add(amount, std::memory_order_relaxed); }
std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Failed accepts are rare (and each is followed by a pause): a lock is fine.
std::mutex acceptErrorsMutex;

// The common errors first, at 0, so that each has its series before it
// happens; described as the "Accept:" line would describe them.
std::vector<AcceptErrors> commonAcceptErrors() {
  std::vector<AcceptErrors> listed;
  for (int value : port::commonAcceptErrors()) {
    const std::error_code error(value, std::system_category());
    listed.push_back({value, describe(error), 0});
  }
  return listed;
}
std::vector<AcceptErrors> acceptErrorList = commonAcceptErrors();

void observe(Times& times, std::size_t bucket, std::int64_t nanoseconds) {
  add(times.buckets[bucket]);
  // A negative time adds 0, because the cast would wrap it to nearly 2^64; its session still
  // counts in a bucket.
  add(times.nanoseconds, nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0);
}

void sum(const Times& times, std::uint64_t* nanoseconds, SessionTimes* into) {
  for (std::size_t i = 0; i < into->buckets.size(); ++i) into->buckets[i] += read(times.buckets[i]);
  *nanoseconds += read(times.nanoseconds);
}

// Call this once, after the last sum(): it adds to count, so a second call would double it.
void finish(std::uint64_t nanoseconds, SessionTimes* times) {
  for (std::uint64_t count : times->buckets) times->count += count;
  times->seconds = static_cast<double>(nanoseconds) * 1e-9;
}

}  // namespace

std::string_view outcomeLabel(Outcome outcome) {
  switch (outcome) {
    case Outcome::greeted: return "greeted";
    case Outcome::trivialKey: return "trivial_key";
    case Outcome::eof: return "eof";
    case Outcome::unexpectedEof: return "unexpected_eof";
    case Outcome::readTimedOut: return "read_timed_out";
    case Outcome::cutForRoom: return "cut_for_room";
    case Outcome::reset: return "reset";
    case Outcome::readFailed: return "read_failed";
    case Outcome::writeFailed: return "write_failed";
    case Outcome::internalError: return "internal_error";
    case Outcome::exception: return "exception";
  }
  return "unknown";
}

Outcome readOutcome(const std::error_code& error) {
  if (error == Errc::eof) return Outcome::eof;
  if (error == Errc::unexpectedEof) return Outcome::unexpectedEof;
  if (error == Errc::readTimedOut) return Outcome::readTimedOut;
  if (error == Errc::cutForRoom) return Outcome::cutForRoom;
  if (error == asio::error::connection_reset) return Outcome::reset;
  return Outcome::readFailed;
}

void countAccepted() { add(ownShard().accepted); }

// The enumerator's value is the index, unchecked, so outcomeCount has to grow with the enum.
void countOutcome(Outcome outcome) { add(ownShard().outcomes[static_cast<std::size_t>(outcome)]); }

void observeSession(std::chrono::steady_clock::duration elapsed, Outcome outcome) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const double seconds = static_cast<double>(nanoseconds) * 1e-9;
  // The index is that of the first bound not below the time: 0.003 s gives 3 (bound 0.005), 30.2 s
  // gives 16 (bound 31), and 75 s passes every bound and gives 18, the extra last bucket.
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(sessionSecondsBounds.begin(), sessionSecondsBounds.end(), seconds) -
      sessionSecondsBounds.begin());
  Shard& shard = ownShard();
  observe(shard.sessions, bucket, nanoseconds);
  if (outcome == Outcome::greeted) observe(shard.greeted, bucket, nanoseconds);
}

void countAcceptError(const std::error_code& error) {
  std::lock_guard lock(acceptErrorsMutex);
  // The number alone does not identify an error, as two categories may use the same one, so the
  // description must match too.
  for (AcceptErrors& seen : acceptErrorList)
    if (seen.value == error.value() && seen.description == describe(error)) {
      ++seen.count;
      return;
    }
  acceptErrorList.push_back({error.value(), describe(error), 1});
}

Totals totals() {
  Totals total;
  std::uint64_t sessionNanoseconds = 0, greetedNanoseconds = 0;
  for (const Shard& shard : shards) {
    total.accepted += read(shard.accepted);
    for (std::size_t i = 0; i < outcomeCount; ++i) total.outcomes[i] += read(shard.outcomes[i]);
    sum(shard.sessions, &sessionNanoseconds, &total.sessions);
    sum(shard.greeted, &greetedNanoseconds, &total.greeted);
  }
  finish(sessionNanoseconds, &total.sessions);
  finish(greetedNanoseconds, &total.greeted);
  // Only the copy of the list needs the lock; the shards were summed without it.
  std::lock_guard lock(acceptErrorsMutex);
  total.acceptErrors = acceptErrorList;
  return total;
}

}  // namespace dhgreet::metrics
