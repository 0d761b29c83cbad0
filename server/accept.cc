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
// counted, the room makes room if it is short; returns how many waiting
// connections it cut for it. The session's time from here to its close is
// counted.
std::size_t startSession(Sessions& sessions, EventLoop& loop, Socket connection) {
  metrics::countAccepted();
  asio::co_spawn(loop.context,
                 handleConnection(std::move(connection), sessions.settings, sessions.verbose, &sessions.room),
                 [ticket = sessions.gate.enter(), seat = sessions.room.take(),
                  accepted = std::chrono::steady_clock::now()](std::exception_ptr caught, metrics::Outcome outcome) {
                   metrics::observeSession(std::chrono::steady_clock::now() - accepted,
                                           caught ? metrics::Outcome::exception : outcome);
                   if (caught) {
                     metrics::countOutcome(metrics::Outcome::exception);
                     std::rethrow_exception(caught);  // to runUntilStopped
                   }
                 });
  return sessions.room.relieve();
}

bool queueEmpty(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

Listener::Listener(Sessions& sessions, Acceptor opened)
    : sessions_(sessions), acceptor_(std::move(opened)), queuedLeft_(asio::socket_base::max_listen_connections) {
  std::error_code ignored;
  protocol_ = acceptor_.local_endpoint(ignored).protocol();
  for (const auto& loop : sessions_.loops) held_.push_back(std::make_unique<Held>(loop->context));
}

void Listener::start() {
  std::error_code error;
  if (backend::listenerWaits) acceptor_.non_blocking(true, error);
  if (error) failed(error);
  startOn(*sessions_.loops[0], false, static_cast<bool>(error));
}

// Runs accept on `loop`, which holds a ticket of the gate while it lives.
// When an exception ends it (a session that could not be started, memory
// for a frame), it starts again, with the pause first, and the exception
// goes on to runUntilStopped.
void Listener::startOn(EventLoop& loop, bool joined, bool pauseFirst) {
  asio::co_spawn(loop.context, accept(loop, joined, pauseFirst),
                 [this, &loop, joined, ticket = sessions_.gate.enter()](std::exception_ptr caught) {
                   if (!caught) return;
                   startOn(loop, joined, true);
                   std::rethrow_exception(caught);
                 });
}

void Listener::failed(const std::error_code& error) {
  log("Accept:", error);
  metrics::countAcceptError(error);
  if (!outOfRoom(error)) return;
  sessions_.room.failedAt();
  sessions_.room.cut(sessions_.settings.cutsPerFailedAccept);
}

// While the room is full: until a connection closes and gives its seat
// back, for Settings::acceptBackoff at most, looking every
// Settings::roomPoll. A drain ends it, unless it is the drain's own.
asio::awaitable<void> Listener::awaitRoom(Held& held, bool draining) {
  const Settings& settings = sessions_.settings;
  const auto end = std::chrono::steady_clock::now() + settings.acceptBackoff;
  while (sessions_.room.full() && std::chrono::steady_clock::now() < end &&
         (draining || !sessions_.gate.draining())) {
    held.pause.expires_after(settings.roomPoll);
    co_await held.pause.async_wait();
  }
}

EventLoop& Listener::packedFor(const EventLoop& holder) const {
  const LoopLoad::Clock::time_point now = LoopLoad::Clock::now();
  const EventLoops& loops = sessions_.loops;
  return *loops[packedLoop(
      loops.size(), holder.index, [&](std::size_t j) { return loops[j]->load.busy(now); },
      sessions_.settings.loopSpillBusy, sessions_.settings.loopReclaimBusy)];
}

bool Listener::wanted(const Held& held) {
  std::lock_guard lock(mutex_);
  return held.wanted;
}

std::size_t Listener::joinedCount() {
  std::lock_guard lock(mutex_);
  std::size_t running = 0;
  for (const auto& held : held_) running += held->running;
  return running;
}

// Under mutex_: ends `loop`'s wait, or its next one, and its pause.
void Listener::wake(std::size_t loop) {
  Held& held = *held_[loop];
  if (held.wait.isOpen()) held.wait.ring();
  asio::post(sessions_.loops[loop]->context, [&held] { held.pause.cancel(); });
}

// Takes what is queued on the listener, up to `limit` connections, each
// served on `loop`. Returns would_block once the queue is empty, or the
// error of a failed accept. It stops early, with burst->full set, when the
// room is full: the accept would fail for want of a descriptor; and once
// the room has cut `cuts` waiting connections to make room for those it
// took. With `force` the first accept is tried all the same (after
// awaitRoom waited in vain): it fails and lowers the room's ceiling, or it
// fits and raises it.
std::error_code Listener::takeQueued(EventLoop& loop, std::size_t limit, std::size_t cuts, bool force,
                                     Burst* burst) {
  Room& room = sessions_.room;
  *burst = {};
  for (; burst->taken < limit && burst->cut < cuts; ++burst->taken) {
    const bool wasFull = room.full();
    if (wasFull && !(force && burst->taken == 0)) {
      burst->full = true;
      return {};
    }
    backend::AcceptedSocket connection{TupleExecutor(loop.context.get_executor())};
    if (std::error_code error = connection.take(acceptor_, protocol_)) return error;
    if (wasFull) room.fitted();
    burst->cut += startSession(sessions_, loop, std::move(connection));
  }
  return {};
}

// From the holder, after each burst and before each wait: the next step
// of packingStep, taken, the holder backlogged when the burst found
// Settings::loopJoinQueue connections or more waiting. Returns true when
// the holder handed the listener off, and its accept ends. Nothing once a
// drain has begun: the holder then drains the queue itself.
bool Listener::rebalance(EventLoop& holder, std::size_t burst) {
  if constexpr (!backend::listenerWaits) return false;
  const EventLoops& loops = sessions_.loops;
  if (loops.size() == 1) return false;
  const Settings& settings = sessions_.settings;
  const LoopLoad::Clock::time_point now = LoopLoad::Clock::now();
  std::lock_guard lock(mutex_);
  if (sessions_.gate.draining()) return false;
  const PackingStep step = packingStep(
      loops.size(), holder.index, [&](std::size_t j) { return loops[j]->load.busy(now); },
      [&](std::size_t j) {
        const Held& held = *held_[j];
        if (!held.wanted) return held.running ? Joined::recently : Joined::no;  // leaving, or not joined
        return now - held.joinedAt >= 2 * settings.loopLoadWindow ? Joined::yes : Joined::recently;
      },
      burst >= settings.loopJoinQueue, settings.loopSpillBusy, settings.loopReclaimBusy);
  EventLoop& loop = *loops[step.loop];
  Held& held = *held_[step.loop];
  switch (step.kind) {
    case PackingStep::keep:
      return false;
    case PackingStep::join:
      held.wanted = held.running = true;
      held.joinedAt = now;
      asio::post(loop.context, [this, &loop, ticket = sessions_.gate.enter()] { startOn(loop, true, false); });
      return false;
    case PackingStep::leave:
      held.wanted = false;
      wake(step.loop);
      return false;
    case PackingStep::handOff:
      holder_ = step.loop;
      asio::post(loop.context, [this, &loop, ticket = sessions_.gate.enter()] { startOn(loop, false, false); });
      return true;
  }
  return false;
}

// Takes the listener's connections as they come: whatever is queued, then,
// once the queue is empty, waits for more (its loop's ListenerWait). The
// holder rebalances after each burst and before each wait, and ends when it
// hands the listener off; a loop that `joined` the holder ends when it is
// no longer wanted. After a failed accept it pauses; after acceptBurst
// connections in a row it lets the other handlers of its loop run. Once a
// drain has begun, a joined loop ends at once, and the holder takes what is
// already queued, closes the listener and ends; a connection accepted by
// then is still served. `pauseFirst` when it starts again after a failure.
asio::awaitable<void> Listener::accept(EventLoop& loop, bool joined, bool pauseFirst) {
  Held& held = *held_[loop.index];
  const DrainGate& gate = sessions_.gate;
  const Settings& settings = sessions_.settings;
  bool pause = pauseFirst;
  bool force = false;
  while (!gate.draining() && (!joined || wanted(held))) {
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
      auto [failure, connection] = co_await acceptor_.async_accept(TupleExecutor(target.context.get_executor()));
      if (!failure) {
        startSession(sessions_, target, std::move(connection));
        continue;
      }
      if (gate.draining()) break;
      failed(failure);
      pause = true;
      continue;
    }
    if (!held.wait.isOpen()) {  // at the start, and after a pause when it could not be opened
      std::lock_guard lock(mutex_);
      if (std::error_code error = held.wait.open(acceptor_.native_handle())) {
        failed(error);
        pause = true;
        continue;
      }
    }
    Burst burst;
    std::error_code error =
        takeQueued(loop, settings.acceptBurst, settings.cutsPerRoomPoll, std::exchange(force, false), &burst);
    const std::size_t taken = burst.taken;
    if (burst.full || burst.cut >= settings.cutsPerRoomPoll) {
      if (!joined && rebalance(loop, taken)) break;
      if (burst.full) {
        co_await awaitRoom(held, false);
        force = true;
      } else {
        // At the limit each connection taken costs one that waits: a few a
        // roomPoll, not at the pace of a flood that reconnects at once.
        held.pause.expires_after(settings.roomPoll);
        co_await held.pause.async_wait();
      }
      continue;
    }
    if (!error || queueEmpty(error)) {
      if (!joined && rebalance(loop, taken)) break;
      if (!error) {
        co_await asio::post(loop.context.get_executor(), UseTuple{});  // a burst: the loop's other handlers first
        continue;
      }
      error = co_await held.wait.wait();
    }
    if (error) {
      if (gate.draining()) break;
      failed(error);
      if (!outOfRoom(error)) {
        pause = true;
        continue;
      }
      // Tried again as soon as a connection closes.
      co_await awaitRoom(held, false);
      force = true;
    }
  }
  std::unique_lock lock(mutex_);
  held.wait.close();
  if (joined) {
    held.wanted = held.running = false;
    co_return;
  }
  if (holder_ != loop.index) co_return;  // handed off
  lock.unlock();
  // Until the loops that joined have left, they may still take
  // connections; what reaches the queue meanwhile is taken too.
  co_await acceptQueued(loop);
  const auto end = std::chrono::steady_clock::now() + settings.drainAcceptLimit;
  while (joinedCount() > 0 && std::chrono::steady_clock::now() < end) {
    held.pause.expires_after(std::chrono::milliseconds(1));
    co_await held.pause.async_wait();
    co_await acceptQueued(loop);
  }
  // The socket is the first loop's.
  asio::post(sessions_.loops[0]->context, [this, ticket = sessions_.gate.enter()] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
}

// Accepts what the kernel has already queued on the listener, once a drain
// has begun: closing a listener resets the connections in its queue, which
// their clients (or a balancer in front) see as completed connections that
// fail. It ends when the queue is empty, when it has taken one queue's
// worth, or once Settings::drainAcceptLimit has passed without a
// connection taken. At the descriptor limit it goes on as connections
// close: while the room is full it waits for a seat (awaitRoom), and the
// room cuts waiting connections to make it, as it does outside a drain. A
// failed accept does not end it either: it is logged, room is made if that
// is what was missing, and it goes on as descriptors free up, or after the
// pause.
asio::awaitable<void> Listener::acceptQueued(EventLoop& loop) {
  Held& held = *held_[loop.index];
  const Settings& settings = sessions_.settings;
  std::error_code error;
  // On the completion port it was taken as it came; elsewhere it is already
  // non-blocking.
  if (!backend::listenerWaits) acceptor_.non_blocking(true, error);
  if (error) co_return;
  auto lastTaken = std::chrono::steady_clock::now();
  bool force = false;
  while (queuedLeft_ > 0 && std::chrono::steady_clock::now() - lastTaken < settings.drainAcceptLimit) {
    Burst burst;
    error = takeQueued(loop, 1, static_cast<std::size_t>(-1), std::exchange(force, false), &burst);
    if (burst.full) {
      co_await awaitRoom(held, true);
      force = true;
      continue;
    }
    if (queueEmpty(error)) co_return;
    if (error) {
      failed(error);
      if (outOfRoom(error)) {
        co_await awaitRoom(held, true);
        force = true;
      } else {
        held.pause.expires_after(settings.acceptBackoff);
        co_await held.pause.async_wait();
      }
      continue;
    }
    --queuedLeft_;
    lastTaken = std::chrono::steady_clock::now();
  }
}

void Listener::drain() {
  std::lock_guard lock(mutex_);
  for (std::size_t j = 0; j < held_.size(); ++j)
    if (j == holder_ || held_[j]->running) wake(j);
  // The completion port's accept is cancelled (safely there): the holder
  // is the first loop, whose context the socket is on.
  if constexpr (!backend::listenerWaits)
    asio::post(sessions_.loops[0]->context, [this] {
      std::error_code ignored;
      acceptor_.cancel(ignored);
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
