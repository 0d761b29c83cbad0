// The handshake deadlines of one event loop's sessions, on one timer.
//
// A session that waits for its client holds a Deadline while it waits.
// Every Deadline of an io_context is listed in the order it falls due, and
// one timer per context is set for the first of them; when it fires, every
// Deadline that has passed has its expiry run (a session's cancels its
// read), and the timer is set for the next. A Deadline that ends before it
// passes only leaves the list: the timer is not touched, and when it fires
// for a Deadline already gone it is set again for the first one listed.
// So a session that is served in time costs the timer nothing, and as
// deadlines are listed in accept order (they are all as long), the timer
// is set about once a deadline's length while every client keeps its time.
//
// A Deadline lives on its session's coroutine frame and is used from its
// context's thread only (one thread per context, as runBatching runs it).
#ifndef DHGREET_TRANSPORT_DEADLINE_H_
#define DHGREET_TRANSPORT_DEADLINE_H_

#include <chrono>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

#include "port/net.h"
#include "transport/backend.h"
#include "util/intrusive_list.h"

namespace dhgreet {

class Deadlines;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Lists a deadline `length` from now on the context of `executor`; when
  // it passes, `expire(target)` runs once, from the context.
  Deadline(const asio::any_io_executor& executor, Clock::duration length, void (*expire)(void*), void* target);
  ~Deadline();  // leaves the list, if it is still listed
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether it passed (and its expiry ran).
  bool passed() const { return passed_; }

 private:
  friend class Deadlines;
  Deadlines& owner_;
  Clock::time_point due_;
  void (*expire_)(void*);
  void* target_;
  ListHook<Deadline> hook_;  // in the order they fall due
  bool passed_ = false;
};

// Puts in `deadline` one on `connection` that ends its reading when it
// passes (backend::endReading): a pending read, and every read after it,
// ends at once at the end of stream (aborted on Windows); writes still work.
// It does not go through Asio's cancellation, which its io_uring backend
// does not carry through for a read that waits (the read is tried again
// instead of ending). Only a socket gets one (the tests' in-memory streams,
// whose reads never wait, do not).
template <class Stream>
void stopReadingAfter(std::optional<Deadline>* deadline, Stream& connection, Deadline::Clock::duration length) {
  if constexpr (requires { port::NativeSocket(connection.native_handle()); }) {
    deadline->emplace(
        connection.get_executor(), length,
        [](void* target) { backend::endReading(static_cast<Stream*>(target)->native_handle()); }, &connection);
  }
}

// The list and the timer of one execution context (asio::use_service).
class Deadlines : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Deadlines(asio::execution_context& owner);
  ~Deadlines() override;

 private:
  friend class Deadline;
  void list(Deadline* deadline, const asio::any_io_executor& executor);
  void unlist(Deadline* deadline);
  void arm();
  void fire();
  void shutdown() override;

  IntrusiveList<Deadline, &Deadline::hook_> listed_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Deadline::Clock::time_point armedFor_;
};

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_DEADLINE_H_
