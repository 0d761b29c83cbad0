#include "server/server.h"

#include <list>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "crypto/group.h"
#include "exchange/batch.h"
#include "port/net.h"
#include "port/port.h"
#include "server/accept.h"
#include "server/activation.h"
#include "server/drain.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "transport/io.h"
#include "transport/room.h"
#include "util/log.h"

namespace dhgreet {
namespace {

// What serve() runs, declared in the order it is built: each member may
// use those above it, and they go in the reverse order. By the time it
// goes, the loops have stopped with every ticket of the gate back.
struct Runtime {
  Runtime(const Settings& s, bool verbose)
      : settings(s),
        log(settings.logBufferBytes, settings.logFlushLimit),
        descriptorLimit(port::raiseDescriptorLimit()),
        room(settings.cutChoice, settings.descriptorReserve),
        loops(makeLoops(settings)),
        gate([this] { stopLoops(); }),
        sessions{loops, gate, room, settings, verbose},
        terminate(loops[0]->context) {}

  static EventLoops makeLoops(const Settings& settings);
  void stopLoops();
  std::error_code watchDrainRequests();
  std::error_code openListeners(std::string_view address);
  std::error_code startMetricsEndpoint();
  void startAccepting();
  void run();

  const Settings& settings;
  // Lines from here on are written by the log's own thread, and what is
  // buffered when the runtime goes is written out first, within a limit.
  BackgroundLog log;
  const std::size_t descriptorLimit;
  // Before the loops: a session's frame that goes with its loop leaves the
  // room.
  Room room;
  EventLoops loops;
  DrainGate gate;
  Sessions sessions;
  port::StopRequest terminate;
  std::list<Listener> listeners;
  // Stopped before the room and the loops that it reads go.
  std::unique_ptr<MetricsEndpoint> metrics;
};

EventLoops Runtime::makeLoops(const Settings& settings) {
  EventLoops loops;
  const unsigned cores = port::usableCores();
  for (unsigned i = 0; i < cores; ++i) {
    loops.push_back(std::make_unique<EventLoop>(i, settings));
    // A timer makes the context open its reactor's descriptors now, so that
    // they are counted among those in use before any connection.
    Timer(loops.back()->context);
  }
  return loops;
}

void Runtime::stopLoops() {
  for (auto& loop : loops) loop->context.stop();
}

// Before listening, so that a drain request that finds the server listening
// always drains; the handler runs on the first loop once it runs, and
// wakes every listener's holder. A SIGTERM held back since main's start
// (port::holdStopSignals) comes through here, and drains likewise.
std::error_code Runtime::watchDrainRequests() {
  return terminate.watch([this] {
    gate.beginDrain();
    for (Listener& listener : listeners) listener.drain();
  });
}

// Sockets passed by the service manager take the place of `address`.
std::error_code Runtime::openListeners(std::string_view address) {
  std::vector<Acceptor> opened;
  std::error_code error = passedListeners(loops[0]->context, settings, &opened);
  if (!error && opened.empty()) {
    opened.emplace_back(loops[0]->context);
    error = openListener(loops[0]->context, address, settings, &opened.back());
  }
  if (error) return error;
  for (Acceptor& acceptor : opened) listeners.emplace_back(sessions, std::move(acceptor));
  return {};
}

// When DHGREETD_METRICS names its address.
std::error_code Runtime::startMetricsEndpoint() {
  const std::string at = metricsAddress();
  if (at.empty()) return {};
  return startMetrics(at, settings,
                      {[this] { return room.seats(); },
                       [this] {
                         ExponentBatches::Sizes sum{};
                         for (auto& loop : loops) {
                           const ExponentBatches::Sizes one = asio::use_service<ExponentBatches>(loop->context).sizes();
                           for (std::size_t kind = 0; kind < sum.size(); ++kind)
                             for (std::size_t k = 0; k < sum[kind].size(); ++k) sum[kind][k] += one[kind][k];
                         }
                         return sum;
                       },
                       descriptorLimit},
                      &metrics);
}

// Every descriptor but the connections' is open by now.
void Runtime::startAccepting() {
  room.limitTo(descriptorLimit, port::openDescriptors());
  for (Listener& listener : listeners) listener.start();
}

// One thread per loop, the first loop on the caller's, until the gate stops
// them.
void Runtime::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i)
    threads.emplace_back(runUntilStopped, std::ref(*loops[i]), std::cref(settings));
  runUntilStopped(*loops[0], settings);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int serve(std::string_view address, bool verbose, const Settings& settings) {
  // A loop's backend that cannot be set up (no memory for an io_uring ring
  // that the start-up probe could still make) ends the start, with its
  // reason, rather than the process with an uncaught exception.
  std::optional<Runtime> built;
  try {
    built.emplace(settings, verbose);
  } catch (const std::exception& e) {
    logFatal("Exception:", std::string_view(e.what()));
    return 1;
  }
  Runtime& runtime = *built;
  if (std::error_code error = runtime.watchDrainRequests())
    log("Signals:", error);  // a drain request then ends the process at once
  // Before listening, so that no exchange waits for the table.
  prepareGeneratorPower();
  if (std::error_code error = runtime.openListeners(address)) {
    logFatal("Listen:", error);
    return 1;
  }
  if (std::error_code error = runtime.startMetricsEndpoint()) {
    logFatal("Listen:", "metrics endpoint: ", error);
    return 1;
  }
  runtime.startAccepting();
  runtime.run();
  return 0;
}

}  // namespace dhgreet
