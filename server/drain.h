// Draining: on SIGTERM the server stops accepting, lets every open session
// finish and then stops.
#ifndef DHGREET_SERVER_DRAIN_H_
#define DHGREET_SERVER_DRAIN_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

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

// Turns the first SIGTERM into a call of a handler on `context`'s thread.
// A second SIGTERM, or SIGINT at any time, ends the process at once by the
// signal's default action, or with status 128 + the signal where that
// action is ignored (as it is for the init process of a container). Only
// one TerminateSignal may exist at a time.
class TerminateSignal {
 public:
  explicit TerminateSignal(asio::io_context& context) : pipe_(context) {}
  ~TerminateSignal();  // restores the default action if it was installed
  TerminateSignal(const TerminateSignal&) = delete;
  TerminateSignal& operator=(const TerminateSignal&) = delete;

  // Installs the action and arranges for `onTerminate` to run once, from
  // the context, when SIGTERM arrives.
  std::error_code watch(std::function<void()> onTerminate);

 private:
  asio::posix::stream_descriptor pipe_;  // read end; the handler writes to the other
  char byte_ = 0;
  bool installed_ = false;
};

// Logs an exception that escaped a handler or a session, as "Exception:"
// joined with its what() (or "unknown" when it is not a std::exception).
void logException(std::exception_ptr caught);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_DRAIN_H_
