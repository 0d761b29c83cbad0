// Draining: on a drain request (port::StopRequest: SIGTERM, or on Windows
// Ctrl+Break and the drain event) the server stops accepting, lets every
// open session finish and then stops.
#ifndef DHGREET_SERVER_DRAIN_H_
#define DHGREET_SERVER_DRAIN_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>

namespace dhgreet {

// Counts what keeps the server running, its accept loops and its sessions,
// from any thread. Once a drain has begun, the moment that count reaches
// zero `stop` runs; it may run more than once and must be idempotent.
class DrainGate {
 public:
  explicit DrainGate(std::function<void()> stop) : stop_(std::move(stop)) {}
  DrainGate(const DrainGate&) = delete;
  DrainGate& operator=(const DrainGate&) = delete;

  void enter() { live_.fetch_add(1); }
  void leave() {
    if (live_.fetch_sub(1) == 1 && draining_.load()) stop_();
  }
  void beginDrain() {
    draining_.store(true);
    if (live_.load() == 0) stop_();
  }
  bool draining() const { return draining_.load(); }

 private:
  std::atomic<std::size_t> live_{0};
  std::atomic<bool> draining_{false};
  std::function<void()> stop_;
};

// Logs an exception that escaped a handler or a session, as "Exception:"
// joined with its what() (or "unknown" when it is not a std::exception).
void logException(std::exception_ptr caught);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_DRAIN_H_
