// How busy each event loop has been lately, and which loop takes the next
// connections, so that load is packed onto as few loops as keep up with it.
//
// A loop's runner tells its LoopLoad when it starts to wait for work and
// when it wakes; the busy fraction is the share of time it did not wait,
// averaged with exponentially fading weights over about `window` (a loop
// that has waited for a window reads well below half busy, one that has
// not waited for a window well above). Anyone may read it, from any
// thread, without a lock.
#ifndef DHGREET_TRANSPORT_LOAD_H_
#define DHGREET_TRANSPORT_LOAD_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dhgreet {

class LoopLoad {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoopLoad(Clock::duration window, Clock::time_point start = Clock::now());
  LoopLoad(const LoopLoad&) = delete;
  LoopLoad& operator=(const LoopLoad&) = delete;

  // From the loop's own thread: it starts to wait for work at `now`...
  void waiting(Clock::time_point now);
  // ...and has work again at `now`.
  void woke(Clock::time_point now);

  // The busy fraction at `now`, from 0 to 1. From any thread.
  double busy(Clock::time_point now) const;

 private:
  // One word, so that a reader never sees half of an update: whether the
  // loop waits, its busy fraction in 1/65535ths as of `since`, and `since`
  // in microseconds from start_ (47 bits: over four years).
  static std::uint64_t pack(bool waits, double busy, Clock::time_point since, Clock::time_point start);
  double fade(Clock::duration elapsed) const;  // the weight left after `elapsed`

  const double window_;  // in seconds
  const Clock::time_point start_;
  double busy_ = 0;  // the loop's own copy, as of last_
  Clock::time_point last_;
  std::atomic<std::uint64_t> state_;
};

// Who takes the next connections.
struct Packing {
  std::size_t loop;  // the loop that takes them
  bool spread;       // no loop keeps up: every loop that can should take them at once
};

// Who takes the next connections, of `count` loops whose busy fractions
// `busy(j)` gives, decided by `holder`, the loop that takes them now: the
// first loop in index order that keeps up with its load, where the holder
// keeps up below `spill` and any other loop below `reclaim`. So the first
// loops fill before the next one wakes, and connections come back to them
// as soon as they have room again; reclaim < spill keeps the choice from
// swinging back and forth.
//
// When none keeps up (every loop saturated), `spread`, with the least busy
// loop, the holder on a tie, for an accept that cannot spread: the
// connections go where they wait least, and no loop idles while another
// holds a backlog. So too when the holder spills while `backlogged` (its
// sessions wait behind full batches): handing the listener on would leave
// that backlog where it is, and where clients come back only as their
// sessions end (as most do), the next loop would get no more than the
// holder gets through, one loop at a time. While `spreading`, that holds
// until some loop is below `reclaim`, a share that the load reaches once
// it would fit on fewer loops.
template <class Busy>
Packing packedLoop(std::size_t count, std::size_t holder, Busy busy, double spill, double reclaim,
                   bool backlogged = false, bool spreading = false) {
  if (spreading) {
    bool room = false;
    for (std::size_t j = 0; j < count && !room; ++j) room = busy(j) < reclaim;
    if (!room) return {holder, true};
  }
  std::size_t least = holder;
  double leastBusy = busy(holder);
  if (backlogged && leastBusy >= spill) return {holder, true};
  for (std::size_t j = 0; j < count; ++j) {
    const double share = j == holder ? leastBusy : busy(j);
    if (share < (j == holder ? spill : reclaim)) return {j, false};
    if (share < leastBusy) {
      least = j;
      leastBusy = share;
    }
  }
  return {least, true};
}

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_LOAD_H_
