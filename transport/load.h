// How busy each event loop has been lately, and which loop takes the next
// connections, so that load is packed onto as few loops as keep up with it.
//
// A loop's runner tells its LoopLoad when it starts to wait for work and
// when it wakes; the busy fraction is the share of time it did not wait,
// averaged with exponentially fading weights over about `window` (a loop
// that has waited for a window reads well below half busy, one that has
// not waited for a window well above). A new loop waits until its runner
// starts (woke). Anyone may read it, from any thread, without a lock.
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

// The loop that takes the next connections, of `count` loops whose busy
// fractions `busy(j)` gives, decided by `holder`, the loop that takes them
// now (where one loop accepts for all, through the completion port, and in
// packingStep): the first loop in index order that keeps up with its load,
// where the holder keeps up below `spill` and any other loop below
// `reclaim`. So the first loops fill before the next one wakes, and
// connections come back to them as soon as they have room again;
// reclaim < spill keeps the choice from swinging back and forth. When none
// keeps up (every loop saturated), the least busy loop, the holder on a
// tie: the connections go where they wait least, and no loop idles while
// another holds a backlog.
template <class Busy>
std::size_t packedLoop(std::size_t count, std::size_t holder, Busy busy, double spill, double reclaim) {
  std::size_t least = holder;
  double leastBusy = busy(holder);
  for (std::size_t j = 0; j < count; ++j) {
    const double share = j == holder ? leastBusy : busy(j);
    if (share < (j == holder ? spill : reclaim)) return j;
    if (share < leastBusy) {
      least = j;
      leastBusy = share;
    }
  }
  return least;
}

// What the holder of a listener does next, where several loops can take one
// listener's queue at once: loops join the holder, and take the queue with
// it, as it spills.
struct PackingStep {
  enum Kind {
    keep,     // as it is
    handOff,  // `loop` holds the listener from now on
    join,     // `loop` takes the queue too
    leave,    // `loop` stops taking it
  };
  Kind kind;
  std::size_t loop;
};

// The step for `holder`, of `count` loops whose busy fractions `busy(j)`
// gives, and `joined(j)` whether loop j has joined it (Joined::recently
// while its busy share does not yet say what it carries):
// - With no loop joined, the connections come back to the first loop
//   before the holder that has room again (below `reclaim`). A holder that
//   spills (at `spill` or more) hands the listener to the first loop after
//   it that keeps up (below `reclaim`), unless it is `backlogged`:
//   connections wait for it in the listener's queue. Handing the listener
//   on would then leave the holder's backlog where it is: where clients
//   come back as their sessions end, the next loop would get no more than
//   the holder gets through, one loop at a time. So then, and when no loop
//   keeps up, the first loop in order that has not joined joins it.
// - While loops have joined, a holder that spills is joined by the next,
//   once every loop that has is at `reclaim` or more; below `spill`, the
//   last loop in order to have joined, long enough ago, leaves when it is
//   below `reclaim`: the load fits on fewer.
enum class Joined { no, recently, yes };
template <class Busy, class JoinedOf>
PackingStep packingStep(std::size_t count, std::size_t holder, Busy busy, JoinedOf joined, bool backlogged,
                        double spill, double reclaim) {
  bool spreading = false;
  for (std::size_t j = 0; j < count; ++j) spreading = spreading || joined(j) != Joined::no;
  if (!spreading) {
    const std::size_t chosen = packedLoop(count, holder, busy, spill, reclaim);
    const bool keepsUp = busy(chosen) < (chosen == holder ? spill : reclaim);
    if (keepsUp && chosen == holder) return {PackingStep::keep, holder};
    if (keepsUp && (chosen < holder || !backlogged)) return {PackingStep::handOff, chosen};
    for (std::size_t j = 0; j < count; ++j)
      if (j != holder) return {PackingStep::join, j};
    return {PackingStep::keep, holder};
  }
  if (busy(holder) >= spill) {
    for (std::size_t j = 0; j < count; ++j)
      if (joined(j) != Joined::no && busy(j) < reclaim) return {PackingStep::keep, holder};
    for (std::size_t j = 0; j < count; ++j)
      if (j != holder && joined(j) == Joined::no) return {PackingStep::join, j};
    return {PackingStep::keep, holder};
  }
  for (std::size_t j = count; j-- > 0;)
    if (joined(j) == Joined::yes && busy(j) < reclaim) return {PackingStep::leave, j};
  return {PackingStep::keep, holder};
}

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_LOAD_H_
