#include "server/server.h"

#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "exchange/io.h"
#include "exchange/session.h"
#include "server/listener.h"
#include "util/log.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;
using Workers = std::vector<std::unique_ptr<asio::io_context>>;

// Hands connections round-robin to the workers' contexts, so sessions spread
// over every core and each session's handlers run on one thread only.
asio::awaitable<void> acceptLoop(Acceptor& listener, Workers& workers, bool verbose) {
  Timer pause(listener.get_executor());
  std::size_t next = 0;
  for (;;) {
    asio::io_context& worker = *workers[next];
    auto [error, connection] = co_await listener.async_accept(TupleExecutor(worker.get_executor()));
    if (error) {
      log("Accept:", error);
      pause.expires_after(acceptBackoff);
      co_await pause.async_wait();
      continue;
    }
    asio::co_spawn(worker, handleConnection(std::move(connection), verbose), asio::detached);
    next = (next + 1) % workers.size();
  }
}

[[noreturn]] void runForever(asio::io_context& context) {
  auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
    } catch (...) {
      // A handler that throws ends only its own operation; keep serving.
    }
  }
}

// The cores this process may run on (taskset, cgroups), or all of them.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int serve(std::string_view address, bool verbose) {
  unsigned cores = usableCores();
  Workers workers;
  for (unsigned i = 0; i < cores; ++i) workers.push_back(std::make_unique<asio::io_context>(1));

  Acceptor listener(*workers[0]);
  if (std::error_code error = openListener(*workers[0], address, &listener)) {
    logFatal("Listen:", error);
    return 1;
  }
  asio::co_spawn(*workers[0], acceptLoop(listener, workers, verbose), asio::detached);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back(runForever, std::ref(*workers[i]));
  runForever(*workers[0]);
}

}  // namespace dhgreet
