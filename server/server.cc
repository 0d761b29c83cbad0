#include "server/server.h"

#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "exchange/batch.h"
#include "exchange/io.h"
#include "crypto/group.h"
#include "exchange/session.h"
#include "port/net.h"
#include "port/port.h"
#include "server/activation.h"
#include "server/drain.h"
#include "server/listener.h"
#include "util/log.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;
using Workers = std::vector<std::unique_ptr<asio::io_context>>;

// Serves an accepted connection on `worker`; the gate counts the session.
void startSession(asio::io_context& worker, Socket connection, DrainGate& gate, bool verbose) {
  gate.enter();
  try {
    asio::co_spawn(worker, handleConnection(std::move(connection), verbose), [&gate](std::exception_ptr caught) {
      if (caught) logException(caught);
      gate.leave();
    });
  } catch (...) {
    gate.leave();  // the session never started
    throw;
  }
}

// Accepts, without waiting, what the kernel has already queued on the
// listener: closing a listener resets the connections in its queue, which
// their clients (or a balancer in front) see as completed connections that
// fail. At most one queue's worth, so that a flood cannot hold the drain.
void acceptQueued(Acceptor& listener, Workers& workers, DrainGate& gate, bool verbose) {
  std::error_code error;
  listener.non_blocking(true, error);
  if (error) return;
  std::size_t next = 0;
  for (int i = 0; i < asio::socket_base::max_listen_connections; ++i) {
    asio::io_context& worker = *workers[next];
    Socket connection = listener.accept(TupleExecutor(worker.get_executor()), error);
    if (error) return;  // would_block once the queue is empty
    try {
      startSession(worker, std::move(connection), gate, verbose);
    } catch (...) {
      logException(std::current_exception());
    }
    next = (next + 1) % workers.size();
  }
}

// Hands connections round-robin to the workers' contexts, so sessions spread
// over every core and each session's handlers run on one thread only. Ends
// once a drain has closed the listener; a connection already accepted by
// then is still served.
asio::awaitable<void> acceptLoop(Acceptor& listener, Workers& workers, DrainGate& gate, bool verbose) {
  Timer pause(listener.get_executor());
  std::size_t next = 0;
  while (!gate.draining()) {
    bool failed = false;
    try {
      asio::io_context& worker = *workers[next];
      auto [error, connection] = co_await listener.async_accept(TupleExecutor(worker.get_executor()));
      if (error) {
        if (gate.draining()) break;
        log("Accept:", error);
        failed = true;
      } else {
        startSession(worker, std::move(connection), gate, verbose);
        next = (next + 1) % workers.size();
      }
    } catch (...) {
      logException(std::current_exception());
      failed = true;
    }
    if (failed) {
      pause.expires_after(acceptBackoff);
      co_await pause.async_wait();
    }
  }
}

// Runs the context until it is stopped, and the sessions' batches of
// exponentiations whenever it has no ready work; a handler that throws ends
// only its own operation.
void runUntilStopped(asio::io_context& context) {
  auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      runBatching(context);
      return;
    } catch (...) {
      logException(std::current_exception());
    }
  }
}

}  // namespace

int serve(std::string_view address, bool verbose) {
  unsigned cores = port::usableCores();
  Workers workers;
  for (unsigned i = 0; i < cores; ++i) workers.push_back(std::make_unique<asio::io_context>(1));

  std::vector<Acceptor> listeners;
  DrainGate gate([&workers] {
    for (auto& worker : workers) worker->stop();
  });
  // Before listening, so that a drain request that finds the server
  // listening always drains; the handler runs once the loops below run.
  port::StopRequest terminate(*workers[0]);
  if (std::error_code error = terminate.watch([&] {
        gate.beginDrain();
        std::error_code ignored;
        for (Acceptor& listener : listeners) {
          acceptQueued(listener, workers, gate, verbose);
          listener.close(ignored);
        }
      }))
    log("Signals:", error);  // a drain request then ends the process at once
  // Before listening, so that no exchange waits for the table.
  prepareGeneratorPower();
  // Sockets passed by the service manager take the place of `address`.
  std::error_code error = passedListeners(*workers[0], &listeners);
  if (!error && listeners.empty()) {
    listeners.emplace_back(*workers[0]);
    error = openListener(*workers[0], address, &listeners.back());
  }
  if (error) {
    logFatal("Listen:", error);
    return 1;
  }
  for (Acceptor& listener : listeners) {
    gate.enter();
    asio::co_spawn(*workers[0], acceptLoop(listener, workers, gate, verbose), [&gate](std::exception_ptr caught) {
      if (caught) logException(caught);
      gate.leave();
    });
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back(runUntilStopped, std::ref(*workers[i]));
  runUntilStopped(*workers[0]);
  for (std::thread& thread : threads) thread.join();
  return 0;
}

}  // namespace dhgreet
