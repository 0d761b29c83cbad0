// dhgreet-bench: a load generator for dhgreetd.
//
// Keeps -c handshakes in flight over -threads event loops (one io_context
// each) for -d or until -n handshakes are done, and reports the completed
// handshakes per second, the latency percentiles and the failures by kind.
// By default it sends one fixed valid public value and only counts the
// 144-byte replies, so it does no cryptography per handshake and stays far
// cheaper than the server; -verify derives the key and decrypts every
// greeting instead. -idle holds that many silent connections open beside the
// load for the whole run. SIGINT or SIGTERM (on Windows Ctrl+Break or the
// drain event) ends the run early, as the end of -d or -n does: the
// handshakes in flight finish, and the report covers the run until then.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "client/reply.h"
#include "crypto/group.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "transport/io.h"
#include "exchange/session.h"
#include "port/net.h"
#include "port/port.h"
#include "util/address.h"
#include "util/errors.h"
#include "util/flags.h"
#include "util/options_only.h"
#include "util/quote.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

enum Failure { connectError, closedEarly, timedOut, badLength, decryptFailure, randomFailure, failureKinds };
constexpr std::array<const char*, failureKinds> failureNames = {
    "connect error", "closed early", "timeout", "bad length", "decrypt failure", "random failure"};
constexpr std::array<const char*, failureKinds> failureKeys = {
    "connect_error", "closed_early", "timeout", "bad_length", "decrypt_failure", "random_failure"};

struct Options {
  std::string address;
  std::int64_t connections = 16;
  std::chrono::nanoseconds duration{};
  std::int64_t count = 0;
  std::int64_t threads = 1;
  std::int64_t idle = 0;
  std::chrono::nanoseconds timeout{};
  bool verify = false;
  bool json = false;
  bool spin = false;
};

// Shared by every thread: the stop flag, the tickets of -n, and the running
// totals the progress line shows.
struct Control {
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> tickets{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> idleOpen{0};
  std::atomic<std::int64_t> idleReopened{0};
};

// One event loop and what its connections measured; only its thread
// touches the results until the loop has stopped.
struct Worker {
  asio::io_context context{1};
  std::vector<std::int64_t> latencies;  // nanoseconds, successes only
  std::array<std::int64_t, failureKinds> failures{};
  Clock::time_point lastFinish{};
  std::vector<Socket*> idleSockets;
};

struct Shared {
  const Options& options;
  Control control;
  tcp::endpoint endpoint;
  Element fixedValue{};
};

// The outcome of one handshake attempt: success or the kind of failure. (Not
// a std::variant: the || of awaitables would merge its alternatives into
// its own result.)
struct Outcome {
  Outcome() = default;
  Outcome(Failure kind) : ok(false), failure(kind) {}
  bool ok = true;
  Failure failure = connectError;
};

bool verifyReply(const Number& secret, std::span<const std::uint8_t, replyBytes> reply) {
  const Number serverValue = fromElement(reply.first<elementBytes>());
  Key key;
  if (agreeKey(serverValue, secret, &key)) return false;
  bool matches = false;
  return !openGreeting(key, reply.subspan<elementBytes, ivBytes + greetingBytes>(), &matches) && matches;
}

// Connects, sends A and reads the reply and the close. The caller's deadline
// cancels it as a whole.
asio::awaitable<Outcome> handshake(Shared& shared, Socket& socket) {
  if (auto [error] = co_await socket.async_connect(shared.endpoint); error) co_return connectError;

  Element message = shared.fixedValue;
  Number secret;
  if (shared.options.verify) {
    if (drawExponent(&secret)) co_return randomFailure;
    message = toElement(generatorPower(secret));
  }
  if (auto [error, n] = co_await asio::async_write(socket, asio::buffer(message)); error) co_return closedEarly;

  ReplyRead read;
  co_await readReply(socket, &read);
  switch (replyEnd(read, false)) {
    case ReplyEnd::complete:
      break;
    case ReplyEnd::tooLong:
      co_return badLength;
    case ReplyEnd::closedShort:
    case ReplyEnd::failedShort:
    case ReplyEnd::failedAfter:  // a reset instead of the close
      co_return closedEarly;
    case ReplyEnd::timedOutShort:
    case ReplyEnd::timedOutAfter:
      co_return timedOut;
  }
  if (shared.options.verify && !verifyReply(secret, read.reply())) co_return decryptFailure;
  co_return Outcome{};
}

// start + timeout, held at the clock's last time point instead of wrapping
// past it, so that a -timeout near the largest duration means no limit.
Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds timeout) {
  if (timeout > Clock::time_point::max() - start) return Clock::time_point::max();
  return start + timeout;
}

// One connection slot: handshakes back to back until the run ends.
asio::awaitable<void> connectionLoop(Shared& shared, Worker& worker) {
  auto executor = co_await asio::this_coro::executor;
  Control& control = shared.control;
  const std::int64_t count = shared.options.count;
  Timer timer(executor);
  while (!control.stopping.load(std::memory_order_relaxed)) {
    if (count > 0 && control.tickets.fetch_add(1, std::memory_order_relaxed) >= count) break;
    Socket socket(executor);
    const Clock::time_point start = Clock::now();
    timer.expires_at(deadlineAfter(start, shared.options.timeout));
    auto raced = co_await (handshake(shared, socket) || timer.async_wait());
    const Clock::time_point finish = Clock::now();
    std::error_code ignored;
    socket.close(ignored);
    // In a timed run, what finishes after the end does not count.
    if (count == 0 && control.stopping.load(std::memory_order_relaxed)) break;
    Outcome outcome = raced.index() == 1 ? Outcome(timedOut) : std::get<0>(raced);
    if (outcome.ok) {
      worker.latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(finish - start).count());
      control.done.fetch_add(1, std::memory_order_relaxed);
    } else {
      ++worker.failures[outcome.failure];
      control.failed.fetch_add(1, std::memory_order_relaxed);
      // A refused connect or a failing random source would otherwise spin:
      // wait a little.
      if (outcome.failure == connectError || outcome.failure == randomFailure) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait();
      }
    }
    worker.lastFinish = finish;
  }
}

// One idle connection: connects, sends nothing and waits. If the server
// drops it, it connects again, until the run ends and closes it.
asio::awaitable<void> idleLoop(Shared& shared, Worker& worker) {
  auto executor = co_await asio::this_coro::executor;
  Control& control = shared.control;
  Socket socket(executor);
  worker.idleSockets.push_back(&socket);
  Timer pause(executor);
  bool first = true;
  while (!control.stopping.load(std::memory_order_relaxed)) {
    std::error_code ignored;
    socket.close(ignored);
    if (!first) control.idleReopened.fetch_add(1, std::memory_order_relaxed);
    first = false;
    if (auto [error] = co_await socket.async_connect(shared.endpoint); error) {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait();
      continue;
    }
    control.idleOpen.fetch_add(1, std::memory_order_relaxed);
    std::array<std::uint8_t, 64> sink;
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(sink));
      if (error) break;
    }
    control.idleOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  std::erase(worker.idleSockets, &socket);
}

double percentile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) * 1e-6;  // milliseconds
}

int fail(const std::string& message) {
  std::fprintf(stderr, "dhgreet-bench: %s\n", message.c_str());
  return 2;
}

// Checks the options, resolves the server once and draws the fixed A into
// *shared. Returns 0, or the exit status after saying what is wrong.
int prepare(const Options& options, Shared* shared) {
  std::string host, port;
  if (std::error_code error = splitDialAddress(options.address, &host, &port))
    return fail("bad address " + quote(options.address) + ": " + describe(error));
  if (options.connections < 1 || options.threads < 1 || options.idle < 0 || options.count < 0)
    return fail("-c and -threads must be at least 1, -idle and -n not negative");
  if (options.count == 0 && options.duration <= std::chrono::nanoseconds::zero())
    return fail("give a positive -d or -n");

  {
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    std::error_code error;
    auto results = resolver.resolve(host, port, error);
    if (error || results.empty()) return fail("cannot resolve " + quote(options.address) + ": " + describe(error));
    shared->endpoint = results.begin()->endpoint();
  }
  if (!options.verify) {
    // Any value other than 0, 1 and p - 1 is valid; a power of g drawn once
    // looks like what real clients send.
    Number a;
    if (std::error_code error = drawExponent(&a)) return fail("random source: " + describe(error));
    shared->fixedValue = toElement(powerMod(generator, a));
  } else {
    prepareGeneratorPower();  // a power of g per handshake
  }
  return 0;
}

// When the load ran, and what the idle connections held at its end.
struct LoadRun {
  Clock::time_point start, stop;
  std::int64_t idleHeld = 0;
};

// Spreads the connection and idle slots over the workers, runs each worker
// on a thread of its own until -d has passed, -n handshakes are done or a
// stop is requested (drawing the progress line once a second on a
// terminal), then stops them all and joins the threads.
LoadRun runLoad(Shared& shared, std::vector<std::unique_ptr<Worker>>& workers) {
  const Options& options = shared.options;
  // The stop request is read between the progress checks. Without it (the
  // handling could not be installed) a signal ends the process at once.
  asio::io_context requests(1);
  port::StopRequest stopRequest(requests);
  bool stopRequested = false;
  if (std::error_code error = stopRequest.watch([&stopRequested] { stopRequested = true; }))
    std::fprintf(stderr, "dhgreet-bench: cannot watch for a stop request: %s\n", describe(error).c_str());
  for (std::int64_t i = 0; i < options.connections; ++i) {
    Worker& worker = *workers[static_cast<std::size_t>(i % options.threads)];
    asio::co_spawn(worker.context, connectionLoop(shared, worker), asio::detached);
  }
  for (std::int64_t i = 0; i < options.idle; ++i) {
    Worker& worker = *workers[static_cast<std::size_t>(i % options.threads)];
    asio::co_spawn(worker.context, idleLoop(shared, worker), asio::detached);
  }

  LoadRun load;
  load.start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers)
    threads.emplace_back([&context = worker->context, spin = options.spin] {
      if (!spin) {
        context.run();
        return;
      }
      // Polls without sleeping, so that replies find the thread awake.
      while (!context.stopped()) context.poll();
    });

  const bool progress = port::isTerminal(port::standardError);
  Control& control = shared.control;
  Clock::time_point nextProgress = load.start + std::chrono::seconds(1);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    requests.poll();
    const Clock::time_point now = Clock::now();
    const std::int64_t finished = control.done.load() + control.failed.load();
    if (stopRequested || (options.count > 0 ? finished >= options.count : now - load.start >= options.duration)) break;
    if (progress && now >= nextProgress) {
      double seconds = std::chrono::duration<double>(now - load.start).count();
      std::fprintf(stderr, "\r%6.1fs %10" PRId64 " handshakes %9.1f/s %6" PRId64 " failed %6" PRId64 " idle ",
                   seconds, control.done.load(), static_cast<double>(control.done.load()) / seconds,
                   control.failed.load(), control.idleOpen.load());
      nextProgress += std::chrono::seconds(1);
    }
  }
  load.stop = Clock::now();
  load.idleHeld = control.idleOpen.load();
  control.stopping = true;
  for (auto& worker : workers)
    asio::post(worker->context, [&worker] {
      for (Socket* socket : worker->idleSockets) {
        std::error_code ignored;
        socket->close(ignored);
      }
    });
  for (auto& thread : threads) thread.join();
  if (progress) std::fprintf(stderr, "\r%78s\r", "");
  return load;
}

// The figures of a finished run, as both reports show them.
struct Report {
  std::int64_t handshakes = 0;
  double seconds = 0, rate = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
  std::array<std::int64_t, failureKinds> failures{};
  std::int64_t failedTotal = 0;
  std::int64_t idleHeld = 0, idleReopened = 0;
};

// Merges what the workers measured. A run of -n lasts until its last
// handshake finished; a run of -d until it was stopped.
Report collect(const Shared& shared, const std::vector<std::unique_ptr<Worker>>& workers, const LoadRun& load) {
  Report report;
  std::vector<std::int64_t> latencies;
  Clock::time_point lastFinish = load.start;
  for (auto& worker : workers) {
    latencies.insert(latencies.end(), worker->latencies.begin(), worker->latencies.end());
    for (int k = 0; k < failureKinds; ++k) report.failures[k] += worker->failures[k];
    lastFinish = std::max(lastFinish, worker->lastFinish);
  }
  std::sort(latencies.begin(), latencies.end());
  const Clock::time_point end = shared.options.count > 0 ? lastFinish : load.stop;
  report.seconds = std::chrono::duration<double>(end - load.start).count();
  report.handshakes = static_cast<std::int64_t>(latencies.size());
  report.rate = report.seconds > 0 ? static_cast<double>(report.handshakes) / report.seconds : 0;
  for (auto f : report.failures) report.failedTotal += f;
  report.p50 = percentile(latencies, 0.50);
  report.p90 = percentile(latencies, 0.90);
  report.p99 = percentile(latencies, 0.99);
  report.max = percentile(latencies, 1.0);
  report.idleHeld = load.idleHeld;
  report.idleReopened = shared.control.idleReopened.load();
  return report;
}

void printText(const Options& options, const Report& report) {
  std::printf("%" PRId64 " handshakes in %.2fs: %.1f per second (%" PRId64 " in flight, %" PRId64 " thread%s%s)\n",
              report.handshakes, report.seconds, report.rate, options.connections, options.threads,
              options.threads == 1 ? "" : "s", options.verify ? ", -verify" : "");
  std::printf("latency: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", report.p50, report.p90, report.p99,
              report.max);
  if (report.failedTotal == 0) {
    std::printf("failures: none\n");
  } else {
    std::printf("failures: %" PRId64 " (", report.failedTotal);
    bool first = true;
    for (int k = 0; k < failureKinds; ++k)
      if (report.failures[k]) {
        std::printf("%s%s %" PRId64, first ? "" : ", ", failureNames[k], report.failures[k]);
        first = false;
      }
    std::printf(")\n");
  }
  if (options.idle > 0)
    std::printf("idle connections: %" PRId64 " asked, %" PRId64 " open at the end, %" PRId64 " reopened\n",
                options.idle, report.idleHeld, report.idleReopened);
}

void printJson(const Options& options, const Report& report) {
  std::printf("{\"handshakes\": %" PRId64 ", \"seconds\": %.3f, \"per_second\": %.1f, \"connections\": %" PRId64
              ", \"threads\": %" PRId64 ", \"verify\": %s,\n",
              report.handshakes, report.seconds, report.rate, options.connections, options.threads,
              options.verify ? "true" : "false");
  std::printf(" \"latency_ms\": {\"p50\": %.3f, \"p90\": %.3f, \"p99\": %.3f, \"max\": %.3f},\n", report.p50,
              report.p90, report.p99, report.max);
  std::printf(" \"failures\": {");
  for (int k = 0; k < failureKinds; ++k)
    std::printf("%s\"%s\": %" PRId64, k ? ", " : "", failureKeys[k], report.failures[k]);
  std::printf("},\n \"idle\": {\"asked\": %" PRId64 ", \"held_at_end\": %" PRId64 ", \"reopened\": %" PRId64 "}}\n",
              options.idle, report.idleHeld, report.idleReopened);
}

int run(const Options& options) {
  Shared shared{options, {}, {}, {}};
  if (int status = prepare(options, &shared)) return status;
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::int64_t t = 0; t < options.threads; ++t) workers.push_back(std::make_unique<Worker>());
  const LoadRun load = runLoad(shared, workers);
  const Report report = collect(shared, workers, load);
  if (options.json) {
    printJson(options, report);
  } else {
    printText(options, report);
  }
  return report.failedTotal == 0 && report.handshakes > 0 ? 0 : 1;
}

}  // namespace
}  // namespace dhgreet

int main(int argc, char** argv) {
  using namespace dhgreet;
  Options options;
  FlagSet flags(argc > 0 ? argv[0] : "dhgreet-bench");
  flags.addString("addr", &options.address, "127.0.0.1:8081", "server `address`");
  flags.addInt("c", &options.connections, 16, "handshakes in flight");
  flags.addDuration("d", &options.duration, std::chrono::seconds(10), "how long to run (unless -n is given)");
  flags.addInt("n", &options.count, 0, "stop after this many handshakes instead of after -d (0: use -d)");
  flags.addInt("threads", &options.threads, 1, "event loops, each on its own thread");
  flags.addInt("idle", &options.idle, 0, "idle connections to hold open beside the load");
  flags.addDuration("timeout", &options.timeout, std::chrono::seconds(10), "limit for one handshake");
  flags.addBool("verify", &options.verify, false, "derive the key and decrypt every greeting");
  flags.addBool("json", &options.json, false, "print the results as JSON");
  flags.addBool("spin", &options.spin, false,
                "poll without sleeping (keeps a core busy; on loopback it spares the server the cost of waking this process)");
  if (std::optional<int> status = reportParsing(parseOptionsOnly(flags, argumentsOf(argc, argv)))) return *status;
  port::ignoreBrokenPipe();
  port::raiseDescriptorLimit();
  return run(options);
}
