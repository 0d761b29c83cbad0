// Draining: on a drain request (port::StopRequest: SIGTERM, or on Windows
// Ctrl+Break and the drain event) the server stops accepting, lets every
// open session finish and then stops.
#ifndef DHGREET_SERVER_DRAIN_H_
#define DHGREET_SERVER_DRAIN_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include "util/counted.h"

namespace dhgreet {

// Counts what keeps the server running, its accept loops and its sessions,
// from any thread: each holds a Ticket while it lives. Once a drain has
// begun, the moment that count reaches zero `stop` runs; it may run more
// than once and must be idempotent.
class DrainGate {
 public:
  // One count, given back when the ticket goes. Held by a coroutine's
  // completion handler, it counts the coroutine however it ends, and
  // comes back too when the coroutine never starts: a co_spawn that throws
  // destroys the handler it was given.
  using Ticket = Counted<DrainGate>;

  explicit DrainGate(std::function<void()> stop) : stop_(std::move(stop)) {}
  DrainGate(const DrainGate&) = delete;
  DrainGate& operator=(const DrainGate&) = delete;

  Ticket enter();
  void beginDrain();
  bool draining() const { return draining_.load(); }

 private:
  friend Ticket;
  void giveBack();

  std::atomic<std::size_t> live_{0};
  std::atomic<bool> draining_{false};
  std::function<void()> stop_;
};

}  // namespace dhgreet

#endif  // DHGREET_SERVER_DRAIN_H_
