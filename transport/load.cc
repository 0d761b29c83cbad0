/*
 * Keeps a fading average of a loop's busy time and publishes it in one atomic word. The loop's
 * thread calls waiting and woke in turn; each folds the stretch just ended into busy_ and stores a
 * new word. busy unpacks that word and carries the average on to the time asked, so the reading
 * stays current between calls.
 */
#include "transport/load.h"

#include <algorithm>
#include <cmath>

namespace dhgreet {
namespace {

// Bit 63 holds the waiting flag, bits 47 to 62 the busy fraction, bits 0 to 46 the time.
constexpr std::uint64_t waitsBit = std::uint64_t{1} << 63;
constexpr int busyShift = 47;
constexpr std::uint64_t busyScale = 0xffff;
constexpr std::uint64_t sinceMask = (std::uint64_t{1} << busyShift) - 1;

}  // namespace

LoopLoad::LoopLoad(Clock::duration window, Clock::time_point start)
    : window_(std::max(std::chrono::duration<double>(window).count(), 1e-6)),
      start_(start),
      last_(start),
      state_(pack(true, 0, start, start)) {}

std::uint64_t LoopLoad::pack(bool waits, double busy, Clock::time_point since, Clock::time_point start) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - start).count();
  const std::uint64_t at = static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)) & sinceMask;
  // Adding 0.5 rounds to nearest: 0.5 becomes 32768. The clamp keeps the fraction within its 16
  // bits.
  const auto fraction = static_cast<std::uint64_t>(std::clamp(busy, 0.0, 1.0) * busyScale + 0.5);
  return (waits ? waitsBit : 0) | fraction << busyShift | at;
}

// After one full window about 0.37 of the old weight is left; a time that runs backwards fades
// nothing.
double LoopLoad::fade(Clock::duration elapsed) const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds <= 0 ? 1.0 : std::exp(-seconds / window_);
}

void LoopLoad::waiting(Clock::time_point now) {
  // The idle share fades: from 0, one window of work gives about 0.63.
  busy_ = 1 - (1 - busy_) * fade(now - last_);  // busy since it woke
  last_ = now;
  // Relaxed order is enough, since the word carries all that a reader needs besides constants.
  state_.store(pack(true, busy_, now, start_), std::memory_order_relaxed);
}

void LoopLoad::woke(Clock::time_point now) {
  busy_ *= fade(now - last_);  // idle while it waited
  last_ = now;
  state_.store(pack(false, busy_, now, start_), std::memory_order_relaxed);
}

double LoopLoad::busy(Clock::time_point now) const {
  const std::uint64_t state = state_.load(std::memory_order_relaxed);
  const double asOf = static_cast<double>(state >> busyShift & busyScale) / busyScale;
  const Clock::time_point since = start_ + std::chrono::microseconds(state & sinceMask);
  const double left = fade(now - since);
  return (state & waitsBit) != 0 ? asOf * left : 1 - (1 - asOf) * left;
}

}  // namespace dhgreet
