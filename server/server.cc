#include "server/server.h"

#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "crypto/group.h"
#include "exchange/batch.h"
#include "transport/backend.h"
#include "transport/io.h"
#include "counters/counters.h"
#include "transport/room.h"
#include "exchange/session.h"
#include "port/net.h"
#include "port/port.h"
#include "server/activation.h"
#include "server/drain.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "util/log.h"

namespace dhgreet {
namespace {

using Workers = std::vector<std::unique_ptr<asio::io_context>>;

// What every accept loop hands its connections to.
struct Sessions {
  Workers& workers;
  DrainGate& gate;
  Room& room;
  const Settings& settings;
  bool verbose;
};

// One listener's accept loop, and what it keeps when it is started again.
struct AcceptLoop {
  AcceptLoop(Acceptor& l, Sessions& s) : listener(l), sessions(s), pause(l.get_executor()) {
    std::error_code ignored;
    protocol = listener.local_endpoint(ignored).protocol();
  }

  asio::io_context& nextWorker() { return *sessions.workers[next]; }
  void advance() { next = (next + 1) % sessions.workers.size(); }

  Acceptor& listener;
  asio::ip::tcp protocol = asio::ip::tcp::v4();  // the listener's, and its connections'
  Sessions& sessions;
  Timer pause;           // after a failure; a drain cuts it short
  std::size_t next = 0;  // the worker that gets the next connection
  // What a drain still takes from the listener's queue: one queue's worth
  // at most, so that a flood cannot hold the drain.
  int queuedLeft = asio::socket_base::max_listen_connections;
};

// Serves an accepted connection on `worker`; the session holds a ticket of
// the gate and a seat of the room until it is done, and its connection is
// closed by then. When Asio cannot start it (no memory for its frame) this
// throws, and the connection closes and the ticket and seat go back on the
// way out. Then, with this connection counted, the room makes room if it
// is short. The session's time from here to its close is counted.
void startSession(Sessions& sessions, asio::io_context& worker, Socket connection) {
  metrics::countAccepted();
  asio::co_spawn(worker, handleConnection(std::move(connection), sessions.settings, sessions.verbose, &sessions.room),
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

// After a failed accept: "Accept:" and the error, and room made by cuts
// when the failure says there is none.
void acceptFailed(Sessions& sessions, const std::error_code& error) {
  log("Accept:", error);
  metrics::countAcceptError(error);
  if (outOfRoom(error)) sessions.room.cut(sessions.settings.cutsPerFailedAccept);
}

// Takes what is queued on the listener, up to `limit` connections, handing
// them round-robin to the workers' contexts, so sessions spread over every
// core and each session's handlers run on one thread only. Returns
// would_block once the queue is empty, or the error of a failed accept.
std::error_code takeQueued(AcceptLoop& loop, int limit) {
  for (int taken = 0; taken < limit; ++taken) {
    asio::io_context& worker = loop.nextWorker();
    backend::AcceptedSocket connection{TupleExecutor(worker.get_executor())};
    if (std::error_code error = connection.take(loop.listener, loop.protocol)) return error;
    startSession(loop.sessions, worker, std::move(connection));
    loop.advance();
  }
  return {};
}

bool queueEmpty(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Accepts what the kernel has already queued on the listener, once a drain
// has begun: closing a listener resets the connections in its queue, which
// their clients (or a balancer in front) see as completed connections that
// fail. It ends when the queue is empty, when it has taken one queue's
// worth, or after Settings::drainAcceptLimit. A failed accept does not end it:
// it is logged, room is made if that is what was missing, and it goes on
// after the pause, as descriptors free up.
asio::awaitable<void> acceptQueued(AcceptLoop& loop) {
  const Settings& settings = loop.sessions.settings;
  std::error_code error;
  loop.listener.non_blocking(true, error);
  if (error) co_return;
  const auto end = std::chrono::steady_clock::now() + settings.drainAcceptLimit;
  while (loop.queuedLeft > 0 && std::chrono::steady_clock::now() < end) {
    error = takeQueued(loop, 1);
    if (queueEmpty(error)) co_return;
    if (error) {
      acceptFailed(loop.sessions, error);
      loop.pause.expires_after(settings.acceptBackoff);
      co_await loop.pause.async_wait();
      continue;
    }
    --loop.queuedLeft;
  }
}

// Takes the listener's connections as they come: whatever is queued, then,
// once the queue is empty, waits for it to be readable again. After a
// failed accept it pauses; after acceptBurst connections in a row it lets
// the other handlers of its loop run. Once a drain has begun it takes what
// is already queued, closes the listener and ends; a connection accepted by
// then is still served. `pauseFirst` when it starts again after a failure.
asio::awaitable<void> acceptLoop(AcceptLoop& loop, bool pauseFirst) {
  const DrainGate& gate = loop.sessions.gate;
  const Settings& settings = loop.sessions.settings;
  bool failed = pauseFirst;
  std::error_code error;
  if (backend::listenerWaits) loop.listener.non_blocking(true, error);
  if (error) {
    acceptFailed(loop.sessions, error);
    failed = true;
  }
  while (!gate.draining()) {
    if (failed) {
      failed = false;
      loop.pause.expires_after(settings.acceptBackoff);
      co_await loop.pause.async_wait();
      continue;
    }
    if constexpr (!backend::listenerWaits) {
      // One connection at a time, through the completion port.
      asio::io_context& worker = loop.nextWorker();
      auto [failure, connection] = co_await loop.listener.async_accept(TupleExecutor(worker.get_executor()));
      if (!failure) {
        startSession(loop.sessions, worker, std::move(connection));
        loop.advance();
        continue;
      }
      if (gate.draining()) break;
      acceptFailed(loop.sessions, failure);
      failed = true;
      continue;
    }
    error = takeQueued(loop, static_cast<int>(settings.acceptBurst));
    if (!error) {
      co_await asio::post(loop.listener.get_executor(), UseTuple{});  // a burst: the loop's other handlers first
      continue;
    }
    if (queueEmpty(error)) std::tie(error) = co_await loop.listener.async_wait(asio::socket_base::wait_read);
    if (error) {
      if (gate.draining()) break;
      acceptFailed(loop.sessions, error);
      failed = true;
    }
  }
  co_await acceptQueued(loop);
  std::error_code ignored;
  loop.listener.close(ignored);
}

// Runs `loop`, which holds a ticket of the gate while it lives. When an
// exception ends it (a session that could not be started, memory for a
// frame), it starts again, with the pause first, and the exception goes on
// to runUntilStopped.
void startAccepting(AcceptLoop& loop, bool pauseFirst) {
  asio::co_spawn(*loop.sessions.workers[0], acceptLoop(loop, pauseFirst),
                 [&loop, ticket = loop.sessions.gate.enter()](std::exception_ptr caught) {
                   if (!caught) return;
                   startAccepting(loop, true);
                   std::rethrow_exception(caught);
                 });
}

// Runs the context until it is stopped, and the sessions' batches of
// exponentiations whenever it has no ready work. Whatever Asio or the
// standard library throws in the context's handlers and coroutines (memory
// for a frame or a handler, in a session or in starting one) ends here, and
// only here: it is logged, and the context runs on without the operation
// that threw.
void runUntilStopped(asio::io_context& context, const Settings& settings) {
  auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      runBatching(context, settings);
      releaseThreadSealer();
      return;
    } catch (const std::exception& e) {
      log("Exception:", std::string_view(e.what()));
    } catch (...) {
      log("Exception:", "unknown");
    }
  }
}

}  // namespace

int serve(std::string_view address, bool verbose, const Settings& settings) {
  // Lines from here on are written by the log's own thread, and what is
  // buffered when serve returns is written out before, within a limit.
  BackgroundLog background(settings.logBufferBytes, settings.logFlushLimit);
  const std::size_t descriptorLimit = port::raiseDescriptorLimit();
  // Before the contexts: a session's frame that goes with its context
  // leaves the room.
  Room room(settings.cutChoice);
  unsigned cores = port::usableCores();
  Workers workers;
  for (unsigned i = 0; i < cores; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the context open its reactor's descriptors now, so that
    // they are counted below among those in use before any connection.
    Timer(*workers.back());
  }

  std::vector<Acceptor> listeners;
  std::list<AcceptLoop> loops;
  DrainGate gate([&workers] {
    for (auto& worker : workers) worker->stop();
  });
  Sessions sessions{workers, gate, room, settings, verbose};
  // Before listening, so that a drain request that finds the server
  // listening always drains; the handler runs once the loops below run, on
  // the context of the accept loops, which it wakes.
  port::StopRequest terminate(*workers[0]);
  if (std::error_code error = terminate.watch([&] {
        gate.beginDrain();
        for (AcceptLoop& loop : loops) {
          std::error_code ignored;
          loop.listener.cancel(ignored);
          loop.pause.cancel();
        }
      }))
    log("Signals:", error);  // a drain request then ends the process at once
  // Before listening, so that no exchange waits for the table.
  prepareGeneratorPower();
  // Sockets passed by the service manager take the place of `address`.
  std::error_code error = passedListeners(*workers[0], settings, &listeners);
  if (!error && listeners.empty()) {
    listeners.emplace_back(*workers[0]);
    error = openListener(*workers[0], address, settings, &listeners.back());
  }
  // The metrics endpoint, when DHGREETD_METRICS names its address; it is
  // stopped before the room and the contexts that it reads go away.
  std::unique_ptr<MetricsEndpoint> metricsEndpoint;
  if (const std::string metricsAt = metricsAddress(); !error && !metricsAt.empty())
    error = startMetrics(metricsAt,
                         {[&room] { return room.seats(); },
                          [&workers] {
                            ExponentBatches::Sizes sum{};
                            for (auto& worker : workers) {
                              const ExponentBatches::Sizes one = asio::use_service<ExponentBatches>(*worker).sizes();
                              for (std::size_t kind = 0; kind < sum.size(); ++kind)
                                for (std::size_t k = 0; k < sum[kind].size(); ++k) sum[kind][k] += one[kind][k];
                            }
                            return sum;
                          },
                          descriptorLimit},
                         &metricsEndpoint);
  if (error) {
    logFatal("Listen:", error);
    return 1;
  }
  // Every descriptor but the connections' is open by now.
  room.limitTo(Room::capacityFor(descriptorLimit, port::openDescriptors(), settings.descriptorReserve));
  for (Acceptor& listener : listeners) startAccepting(loops.emplace_back(listener, sessions), false);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < cores; ++i)
    threads.emplace_back(runUntilStopped, std::ref(*workers[i]), std::cref(settings));
  runUntilStopped(*workers[0], settings);
  for (std::thread& thread : threads) thread.join();
  return 0;
}

}  // namespace dhgreet
