/*
 * Keeps the process's counts in a fixed array of shards that threads add to without a lock, and
 * sums them on demand. A thread is tied to a shard at its first count and keeps it. Failed accepts
 * go another way, into one list under a mutex, because they are told apart by error. totals()
 * reads both while counting goes on, so its figures are not a snapshot of one instant.
 */
#include "counters/counters.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/error.hpp>

#include "util/errors.h"

namespace dhgreet::metrics {
namespace {

using Counter = std::atomic<std::uint64_t>;

// One thread's counts, on cache lines of its own. Threads beyond
// shardCount share shards; their adds stay correct, only slower.
struct alignas(64) Shard {
  Counter accepted{0};
  std::array<Counter, outcomeCount> outcomes{};
  std::array<Counter, sessionSecondsBounds.size() + 1> buckets{};
  Counter nanoseconds{0};
};

constexpr std::size_t shardCount = 64;
Shard shards[shardCount];
std::atomic<std::size_t> shardsHandedOut{0};

Shard& ownShard() {
  // Runs once per thread. The 65th thread draws number 64, and 64 % 64 puts it on shard 0 with the
  // first. Relaxed order is enough, as the numbers only have to differ.
  thread_local Shard& shard = shards[shardsHandedOut.fetch_add(1, std::memory_order_relaxed) % shardCount];
  return shard;
}

void add(Counter& counter, std::uint64_t amount = 1) { counter.fetch_add(amount, std::memory_order_relaxed); }
std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Failed accepts are rare (and each is followed by a pause): a lock is fine.
std::mutex acceptErrorsMutex;
std::vector<AcceptErrors> acceptErrorList;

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

// The enumerator's value is the index, so outcomeCount must grow with the enum, or the add lands
// outside the array.
void countOutcome(Outcome outcome) { add(ownShard().outcomes[static_cast<std::size_t>(outcome)]); }

void observeSession(std::chrono::steady_clock::duration elapsed) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const double seconds = static_cast<double>(nanoseconds) * 1e-9;
  // Finds the first bound not below the time: 0.003 s goes to index 3 (0.005), and 61 s to index
  // 16, the extra bucket past the last bound.
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(sessionSecondsBounds.begin(), sessionSecondsBounds.end(), seconds) -
      sessionSecondsBounds.begin());
  Shard& shard = ownShard();
  add(shard.buckets[bucket]);
  // A negative time counts as 0; cast to unsigned, it would add a huge number.
  add(shard.nanoseconds, nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0);
}

void countAcceptError(const std::error_code& error) {
  std::lock_guard lock(acceptErrorsMutex);
  // Number and description must both match, since different error categories can use the same
  // number.
  for (AcceptErrors& seen : acceptErrorList)
    if (seen.value == error.value() && seen.description == describe(error)) {
      ++seen.count;
      return;
    }
  acceptErrorList.push_back({error.value(), describe(error), 1});
}

Totals totals() {
  Totals sum;
  std::uint64_t nanoseconds = 0;
  for (const Shard& shard : shards) {
    sum.accepted += read(shard.accepted);
    for (std::size_t i = 0; i < outcomeCount; ++i) sum.outcomes[i] += read(shard.outcomes[i]);
    for (std::size_t i = 0; i < sum.sessionBuckets.size(); ++i) sum.sessionBuckets[i] += read(shard.buckets[i]);
    nanoseconds += read(shard.nanoseconds);
  }
  // Summed from the buckets just read, not from a counter, so sessions and buckets agree even
  // while other threads add.
  for (std::uint64_t count : sum.sessionBuckets) sum.sessions += count;
  sum.sessionSeconds = static_cast<double>(nanoseconds) * 1e-9;
  // Covers the copy, during which countAcceptError could otherwise reallocate the list.
  std::lock_guard lock(acceptErrorsMutex);
  sum.acceptErrors = acceptErrorList;
  return sum;
}

}  // namespace dhgreet::metrics
