#include "server/accept.h"

#include <chrono>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "counters/counters.h"
#include "crypto/seal.h"
#include "exchange/batch.h"
#include "exchange/session.h"
#include "port/port.h"
#include "transport/backend.h"
#include "util/log.h"

namespace dhgreet {
namespace {

// Serves an accepted connection on `loop`, whose context its socket is on;
// the session holds a ticket of the gate and a seat of the room until it is
// done, and its connection is closed by then. When Asio cannot start it (no
// memory for its frame) this throws, and the connection closes and the
// ticket and seat go back on the way out. Then, with this connection
// counted, the room makes room if it is short. The session's time from
// here to its close is counted.
void startSession(Sessions& sessions, EventLoop& loop, Socket connection) {
  metrics::countAccepted();
  asio::co_spawn(loop.context,
                 handleConnection(std::move(connection), sessions.settings, sessions.verbose, &sessions.room),
                 [ticket = sessions.gate.enter(), seat = sessions.room.take(),
                  accepted = std::chrono::steady_clock::now()](std::exception_ptr caught) {
                   metrics::observeSession(std::chrono::steady_clock::now() - accepted);
                   if (caught) {
                     metrics::countOutcome(metrics::Outcome::exception);
                     std::rethrow_exception(caught);  // to runUntilStopped
                   }
                 });
  sessions.room.relieve();
}

bool queueEmpty(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

Listener::Listener(Sessions& sessions, Acceptor opened)
    : sessions_(sessions), queuedLeft_(asio::socket_base::max_listen_connections) {
  std::error_code ignored;
  protocol_ = opened.local_endpoint(ignored).protocol();
  for (const auto& loop : sessions_.loops) held_.push_back(std::make_unique<Held>(loop->context));
  held_[0]->acceptor = std::move(opened);
}

void Listener::start() { startOn(*sessions_.loops[0], false); }

// Runs accept on `loop`, which holds a ticket of the gate while it lives.
// When an exception ends it (a session that could not be started, memory
// for a frame), it starts again, with the pause first, and the exception
// goes on to runUntilStopped.
void Listener::startOn(EventLoop& loop, bool pauseFirst) {
  asio::co_spawn(loop.context, accept(loop, pauseFirst),
                 [this, &loop, ticket = sessions_.gate.enter()](std::exception_ptr caught) {
                   if (!caught) return;
                   startOn(loop, true);
                   std::rethrow_exception(caught);
                 });
}

void Listener::failed(const std::error_code& error) {
  log("Accept:", error);
  metrics::countAcceptError(error);
  if (outOfRoom(error)) sessions_.room.cut(sessions_.settings.cutsPerFailedAccept);
}

EventLoop& Listener::packedFor(const EventLoop& holder) const {
  const LoopLoad::Clock::time_point now = LoopLoad::Clock::now();
  const EventLoops& loops = sessions_.loops;
  const std::size_t chosen = packedLoop(
      loops.size(), holder.index, [&](std::size_t j) { return loops[j]->load.busy(now); },
      sessions_.settings.loopSpillBusy, sessions_.settings.loopReclaimBusy);
  return *loops[chosen];
}

// Takes what is queued on the listener, up to `limit` connections, each
// served on `loop`. Returns would_block once the queue is empty, or the
// error of a failed accept.
std::error_code Listener::takeQueued(EventLoop& loop, std::size_t limit) {
  Held& held = *held_[loop.index];
  for (std::size_t taken = 0; taken < limit; ++taken) {
    backend::AcceptedSocket connection{TupleExecutor(loop.context.get_executor())};
    if (std::error_code error = connection.take(held.acceptor, protocol_)) return error;
    startSession(sessions_, loop, std::move(connection));
  }
  return {};
}

// When packedLoop chooses another loop than `from`, the holder, the socket
// leaves from's reactor and is posted to the chosen loop, which waits on it
// from then on; returns true then, and from's accept ends. Not once a drain
// has begun: the holder then drains the queue itself.
bool Listener::handOff(EventLoop& from) {
  if constexpr (!backend::listenerWaits) return false;
  if (sessions_.loops.size() == 1) return false;
  EventLoop& to = packedFor(from);
  if (&to == &from) return false;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.gate.draining()) return false;
    holder_ = to.index;
  }
  std::error_code error;
  const port::NativeSocket socket = held_[from.index]->acceptor.release(error);
  if (error) {
    std::lock_guard lock(mutex_);
    holder_ = from.index;
    return false;
  }
  asio::post(to.context, [this, &to, &back = from, socket, ticket = sessions_.gate.enter()]() mutable {
    std::error_code error;
    held_[to.index]->acceptor.assign(protocol_, socket, error);
    if (!error) {
      startOn(to, false);
      return;
    }
    // The loop's reactor would not take the socket (no memory for it): the
    // loop that had it takes it back, and goes on after the pause.
    failed(error);
    asio::post(back.context, [this, &back, socket, ticket = std::move(ticket)] {
      std::error_code error;
      {
        std::lock_guard lock(mutex_);
        holder_ = back.index;
      }
      held_[back.index]->acceptor.assign(protocol_, socket, error);
      if (error) {
        failed(error);
        port::closeConnection(socket);  // no loop can wait on it
        return;
      }
      startOn(back, true);
    });
  });
  return true;
}

// Takes the listener's connections as they come: whatever is queued, then,
// once the queue is empty, waits for it to be readable again, unless it
// hands the listener on (handOff), which it considers after each burst.
// After a failed accept it pauses; after acceptBurst connections in a row
// it lets the other handlers of its loop run. Once a drain has begun it
// takes what is already queued, closes the listener and ends; a connection
// accepted by then is still served. `pauseFirst` when it starts again
// after a failure.
asio::awaitable<void> Listener::accept(EventLoop& loop, bool pauseFirst) {
  Held& held = *held_[loop.index];
  const DrainGate& gate = sessions_.gate;
  const Settings& settings = sessions_.settings;
  bool pause = pauseFirst;
  std::error_code error;
  if (backend::listenerWaits) held.acceptor.non_blocking(true, error);
  if (error) {
    failed(error);
    pause = true;
  }
  while (!gate.draining()) {
    if (pause) {
      pause = false;
      held.pause.expires_after(settings.acceptBackoff);
      co_await held.pause.async_wait();
      continue;
    }
    if constexpr (!backend::listenerWaits) {
      // One connection at a time, through the completion port, each to the
      // loop that packedLoop chooses.
      EventLoop& target = packedFor(loop);
      auto [failure, connection] = co_await held.acceptor.async_accept(TupleExecutor(target.context.get_executor()));
      if (!failure) {
        startSession(sessions_, target, std::move(connection));
        continue;
      }
      if (gate.draining()) break;
      failed(failure);
      pause = true;
      continue;
    }
    error = takeQueued(loop, settings.acceptBurst);
    if (!error || queueEmpty(error)) {
      if (handOff(loop)) co_return;
      if (!error) {
        co_await asio::post(held.acceptor.get_executor(), UseTuple{});  // a burst: the loop's other handlers first
        continue;
      }
      std::tie(error) = co_await held.acceptor.async_wait(asio::socket_base::wait_read);
    }
    if (error) {
      if (gate.draining()) break;
      failed(error);
      pause = true;
    }
  }
  co_await acceptQueued(loop);
  std::error_code ignored;
  held.acceptor.close(ignored);
}

// Accepts what the kernel has already queued on the listener, once a drain
// has begun: closing a listener resets the connections in its queue, which
// their clients (or a balancer in front) see as completed connections that
// fail. It ends when the queue is empty, when it has taken one queue's
// worth, or after Settings::drainAcceptLimit. A failed accept does not end
// it: it is logged, room is made if that is what was missing, and it goes
// on after the pause, as descriptors free up.
asio::awaitable<void> Listener::acceptQueued(EventLoop& loop) {
  Held& held = *held_[loop.index];
  const Settings& settings = sessions_.settings;
  std::error_code error;
  held.acceptor.non_blocking(true, error);
  if (error) co_return;
  const auto end = std::chrono::steady_clock::now() + settings.drainAcceptLimit;
  while (queuedLeft_ > 0 && std::chrono::steady_clock::now() < end) {
    error = takeQueued(loop, 1);
    if (queueEmpty(error)) co_return;
    if (error) {
      failed(error);
      held.pause.expires_after(settings.acceptBackoff);
      co_await held.pause.async_wait();
      continue;
    }
    --queuedLeft_;
  }
}

void Listener::drain() {
  std::size_t holder = 0;
  {
    std::lock_guard lock(mutex_);
    holder = holder_;
  }
  EventLoop& loop = *sessions_.loops[holder];
  asio::post(loop.context, [this, &loop] {
    std::error_code ignored;
    held_[loop.index]->acceptor.cancel(ignored);
    held_[loop.index]->pause.cancel();
  });
}

void runUntilStopped(EventLoop& loop, const Settings& settings) {
  // The first loop runs on the main thread, whose name is the process's.
  if (loop.index > 0) port::nameThisThread(("dhgreetd-loop" + std::to_string(loop.index)).c_str());
  auto guard = asio::make_work_guard(loop.context);
  for (;;) {
    try {
      runBatching(loop.context, settings, &loop.load);
      releaseThreadSealer();
      return;
    } catch (const std::exception& e) {
      log("Exception:", std::string_view(e.what()));
    } catch (...) {
      log("Exception:", "unknown");
    }
  }
}

}  // namespace dhgreet
