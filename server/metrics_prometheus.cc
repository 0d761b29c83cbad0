// The metrics endpoint on Asio and prometheus-cpp's core: an HTTP server of
// its own (one request per connection, GET or HEAD of /metrics) that
// serializes, at each scrape, a collectable of the server's own that reads
// the counters. prometheus-cpp's own Counter and Histogram are not used on
// the sessions' path: its Histogram takes a lock for every observation.
//
// The HTTP server is the endpoint's own rather than prometheus-cpp's
// (civetweb): Debian's civetweb is built without IPv6, and its threads wait
// up to 2 s for their next poll before they stop, which a server's exit
// would wait for too.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include "crypto/power_internal.h"
#include "counters/counters.h"
#include "port/net.h"
#include "port/port.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "transport/backend.h"
#include "transport/deadline.h"
#include "transport/io.h"
#include "transport/linger.h"
#include "util/address.h"
#include "util/errors.h"
#include "util/log.h"

// The end of an HTTP request's head, for asio::async_read_until: the empty
// line after the headers ("\r\n\r\n", or "\n\n" from a client that sends
// bare line feeds).
namespace dhgreet {
namespace {
// A match condition for asio::async_read_until: it returns where the match ends and true, or where
// the next search is to begin and false. It needs no state of its own, since an unfinished match
// is carried over by the iterator alone.
struct EndOfHead {
  template <class Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    for (Iterator i = begin; i != end; ++i) {
      if (*i != '\n') continue;
      Iterator next = i;
      ++next;
      // The optional carriage return is skipped here, so "\n\r\n" and "\n\n" both end a head, also
      // where a client mixes the two forms.
      if (next != end && *next == '\r') ++next;
      // The data ends inside a possible match, so the search has to resume at this line feed. With
      // "...\r\n\r" read so far, returning `end` would lose the first line feed, and the "\n" that
      // comes next would not be recognised as the empty line.
      if (next == end) return {i, false};
      // The iterator returned is one past the last line feed, so the byte count that
      // async_read_until reports covers the whole head with its empty line.
      if (*next == '\n') return {++next, true};
    }
    return {end, false};
  }
};
}  // namespace
}  // namespace dhgreet

// Asio takes a function object as a match condition only if this trait says so or the type has a
// result_type. The specialization has to stand before the call in HttpEndpoint::serve that relies
// on it.
template <>
struct asio::is_match_condition<dhgreet::EndOfHead> : std::true_type {};

namespace dhgreet {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Gives a family without samples; the caller appends at least the metrics it has, each filled in
// the member that fits `type`.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Only for counters and gauges: any type but Counter is written to the gauge member. The type must
// be that of the family the metric goes into, because the serializer picks the member to print by
// the family's type.
ClientMetric value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) m.counter.value = v;
  else m.gauge.value = v;
  return m;
}

MetricFamily single(std::string name, std::string help, MetricType type, double v) {
  MetricFamily f = family(std::move(name), std::move(help), type);
  f.metric.push_back(value(type, v));
  return f;
}

// A histogram of sessions' times (counters/counters.h), cumulative as the
// text format has it.
MetricFamily histogram(std::string name, std::string help, const metrics::SessionTimes& times) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric m;
  std::uint64_t cumulative = 0;
  // Each bucket holds the sessions up to its bound, those of the smaller bounds included. With two
  // bounds and counts of 3, 2 and 1, the buckets read 3, 5 and, for infinity, 6.
  for (std::size_t i = 0; i < metrics::sessionSecondsBounds.size(); ++i) {
    cumulative += times.buckets[i];
    m.histogram.bucket.push_back({cumulative, metrics::sessionSecondsBounds[i]});
  }
  // The last count has no finite bound and shows up under infinity alone. The sample count is this
  // same sum rather than a figure read separately, so it always equals the infinity bucket, as the
  // format requires.
  cumulative += times.buckets.back();
  m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = times.seconds;
  f.metric.push_back(std::move(m));
  return f;
}

// Builds its families afresh at each call and keeps no figures between scrapes.
// HttpEndpoint::answer calls Collect directly; the object is not registered with any registry.
class ServerMetrics final : public prometheus::Collectable {
 public:
  explicit ServerMetrics(MetricsSources sources) : sources_(std::move(sources)) {}

  std::vector<MetricFamily> Collect() const override {
    // Read once and used for all the families drawn from the counters, so they come from one
    // reading even while sessions go on counting.
    const metrics::Totals totals = metrics::totals();
    std::vector<MetricFamily> out;
    out.push_back(single("dhgreet_connections_accepted_total", "Connections accepted.", MetricType::Counter,
                         static_cast<double>(totals.accepted)));

    MetricFamily outcomes = family("dhgreet_sessions_total", "Sessions ended, by outcome (one per log outcome).",
                                   MetricType::Counter);
    // Every outcome gets a series, also at zero, so a rate over it has a starting point. The cast
    // relies on the outcomes being numbered from 0 without gaps.
    for (std::size_t i = 0; i < metrics::outcomeCount; ++i)
      outcomes.metric.push_back(
          value(MetricType::Counter, static_cast<double>(totals.outcomes[i]),
                {{"outcome", std::string(metrics::outcomeLabel(static_cast<metrics::Outcome>(i)))}}));
    out.push_back(std::move(outcomes));

    // Both functions in sources_ must be set: calling an empty std::function throws.
    out.push_back(single("dhgreet_sessions_in_flight", "Connections accepted and not yet closed.",
                         MetricType::Gauge, static_cast<double>(sources_.sessionsInFlight())));

    out.push_back(histogram("dhgreet_session_duration_seconds", "Time from a connection's accept to its close.",
                            totals.sessions));
    out.push_back(histogram("dhgreet_greeted_session_duration_seconds",
                            "Time from a greeted connection's accept to its close.", totals.greeted));

    MetricFamily batches = family("dhgreet_batch_sessions",
                                  "Sessions per batch of exponentiations, by kind: B = g^b or s = A^b.",
                                  MetricType::Histogram);
    const ExponentBatches::Sizes sizes = sources_.batchSizes();
    for (int kind : {ExponentBatches::generator, ExponentBatches::power}) {
      ClientMetric m;
      m.label = {{"kind", kind == ExponentBatches::generator ? "B" : "s"}};
      std::uint64_t count = 0;
      double sum = 0;
      // Index k is the batch size, so its bound is k and it adds k sessions per batch to the sum.
      // With 4 batches of one session and 2 of two, the buckets read 4 and 6, the count is 6
      // batches and the sum 8 sessions; sum over count is the mean batch size.
      for (std::size_t k = 1; k <= batchLanes; ++k) {
        count += sizes[kind][k];
        sum += static_cast<double>(k * sizes[kind][k]);
        m.histogram.bucket.push_back({count, static_cast<double>(k)});
      }
      m.histogram.bucket.push_back({count, std::numeric_limits<double>::infinity()});
      m.histogram.sample_count = count;
      m.histogram.sample_sum = sum;
      batches.metric.push_back(std::move(m));
    }
    out.push_back(std::move(batches));

    MetricFamily accepts = family("dhgreet_accept_errors_total", "Failed accepts, by error (\"Accept:\" lines).",
                                  MetricType::Counter);
    // Unlike the outcomes, an error has a series only if the totals list it; with none listed the
    // family has no samples.
    for (const metrics::AcceptErrors& e : totals.acceptErrors)
      accepts.metric.push_back(value(MetricType::Counter, static_cast<double>(e.count),
                                     {{"errno", std::to_string(e.value)}, {"error", e.description}}));
    out.push_back(std::move(accepts));

    out.push_back(single("dhgreet_log_lines_dropped_total",
                         "Log lines dropped because the log's reader did not keep up.", MetricType::Counter,
                         static_cast<double>(droppedLogLines())));
    out.push_back(single("dhgreet_open_fds", "Descriptors the process has open.", MetricType::Gauge,
                         static_cast<double>(port::openDescriptors())));
    out.push_back(single("dhgreet_max_fds", "The process's limit on open descriptors (0: unknown).",
                         MetricType::Gauge, static_cast<double>(sources_.descriptorLimit)));
    processFamilies(&out);

    MetricFamily info = family("dhgreet_build_info",
                               "The version, the exponentiation path in use (ifma or gmp) and the event loops' backend "
                               "(io_uring or epoll).",
                               MetricType::Gauge);
    // The gauge's value is a constant 1: the information is in the labels, which a query can join
    // to other series.
    const bool ifma = power_internal::activePath() == power_internal::Path::ifma;
    info.metric.push_back(value(MetricType::Gauge, 1,
                                {{"version", DHGREET_VERSION},
                                 {"path", ifma ? "ifma" : "gmp"},
                                 {"backend", std::string(backend::name)}}));
    out.push_back(std::move(info));
    return out;
  }

 private:
  // The standard process_* metrics, each where the system tells it.
  void processFamilies(std::vector<MetricFamily>* out) const {
    const port::ProcessFigures figures = port::processFigures();
    // A figure the system does not give leaves its whole family out, rather than showing a zero
    // that would read as a measurement.
    auto add = [out](const char* name, const char* help, MetricType type, std::optional<double> v) {
      if (v) out->push_back(single(name, help, type, *v));
    };
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
        figures.cpuSeconds);
    add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, figures.residentBytes);
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, figures.virtualBytes);
    add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
        figures.startTime);
    // Zero stands for unknown and becomes an absent family, while dhgreet_open_fds is written even
    // then. The descriptors are counted a second time here, so the two metrics can differ slightly
    // within one scrape.
    const std::size_t open = port::openDescriptors();
    add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
        open != 0 ? std::optional<double>(static_cast<double>(open)) : std::nullopt);
    add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        sources_.descriptorLimit != 0 ? std::optional<double>(static_cast<double>(sources_.descriptorLimit))
                                      : std::nullopt);
  }

  // Whatever these functions refer to must outlive the endpoint, whose thread calls them at each
  // scrape.
  MetricsSources sources_;
};

// The endpoint's own figures, as prometheus-cpp's HTTP server had them.
struct ScrapeCounts {
  // Must stay the first member: the references below are bound to metrics that this registry
  // creates and owns, and members are initialized in order of declaration.
  prometheus::Registry registry;
  prometheus::Counter& scrapes = prometheus::BuildCounter()
                                     .Name("exposer_scrapes_total")
                                     .Help("Number of times metrics were scraped")
                                     .Register(registry)
                                     .Add({});
  prometheus::Counter& bytes = prometheus::BuildCounter()
                                   .Name("exposer_transferred_bytes_total")
                                   .Help("Transferred bytes to metrics services")
                                   .Register(registry)
                                   .Add({});
  // Each pair is a quantile and the error allowed in its rank: {0.99, 0.001} may return a value
  // ranked between 0.989 and 0.991.
  prometheus::Summary& latencies = prometheus::BuildSummary()
                                       .Name("exposer_request_latencies")
                                       .Help("Latencies of serving scrape requests, in microseconds")
                                       .Register(registry)
                                       .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
};

// An HTTP reply with a body (empty for HEAD), closing the connection.
std::string reply(std::string_view status, std::string_view contentType, const std::string& body, bool head,
                  std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nContent-Length: ";
  // The length is that of the full body for HEAD too, which tells the client what a GET would have
  // sent.
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n";
  // Each extra header must bring its own "\r\n", because the next line adds only the empty line
  // that ends the head.
  out += extraHeaders;
  out += "\r\n";
  if (!head) out += body;
  return out;
}

// The body repeats the status as a line of text: "404 Not Found" gives 14 bytes with its line
// feed.
std::string plainReply(std::string_view status, bool head, std::string_view extraHeaders = {}) {
  return reply(status, "text/plain; charset=utf-8", std::string(status) + "\n", head, extraHeaders);
}

// The order of use is open, then listening if wanted, then start. Up to start the caller's thread
// alone touches the members; afterwards the coroutines do, all on thread_, so the counts and the
// acceptor need no lock.
class HttpEndpoint final : public MetricsEndpoint {
 public:
  HttpEndpoint(const Settings& settings, MetricsSources sources)
      : settings_(settings), metrics_(std::move(sources)), acceptor_(context_) {}

  // Stops at once: the thread leaves the context, and the context's
  // destruction closes every socket and drops every coroutine of it.
  ~HttpEndpoint() override {
    // stop() may be called from another thread. A handler that is running finishes first, so a
    // scrape being serialized delays the join by that much, but a waiting client does not. The
    // thread is not joinable where open failed and start was never called.
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::error_code open(std::string_view address) { return openListener(context_, address, settings_, &acceptor_); }

  std::string listening() const {
    std::error_code error;
    const asio::ip::tcp::endpoint at = acceptor_.local_endpoint(error);
    if (error) return "";
    const std::string ip = at.address().to_string();
    // An IPv6 address is put in brackets to keep its colons apart from the port's, as in
    // "[::1]:9100".
    return (at.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(at.port());
  }

  // metricsConnections accept loops, each serving its connection before it
  // takes the next, on a thread of the endpoint's own.
  void start() {
    // At least one loop, even for a setting of 0: without any, the context would have no work and
    // run() would return at once. The loops wait on the same acceptor, and when all are serving,
    // further connections stay in the system's queue.
    for (std::size_t i = 0; i < std::max<std::size_t>(settings_.metricsConnections, 1); ++i)
      asio::co_spawn(context_, acceptLoop(), asio::detached);
    // Started after the loops are spawned, so that run() finds work and does not return early.
    thread_ = std::thread([this] {
      port::nameThisThread("dhgreetd-metric");
      context_.run();
    });
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [error, connection] = co_await acceptor_.async_accept();
      // The accept was cancelled, not refused, so trying again would be pointless.
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors or memory, most likely: the sessions' accepts
        // log those; this one waits and tries again.
        Timer pause(context_);
        // Without the pause, an error that persists would turn this loop into a busy one. The
        // other accept loops run on meanwhile.
        pause.expires_after(settings_.acceptBackoff);
        co_await pause.async_wait();
        continue;
      }
      // Awaited rather than spawned: this keeps the number of open connections to that of the
      // loops, and keeps `connection` alive for serve, which holds it by reference. The socket
      // closes as the iteration ends.
      co_await serve(connection);
    }
  }

  asio::awaitable<void> serve(Socket& connection) {
    std::string request;
    std::optional<Deadline> timeLimit;  // ends the reading of the request
    stopReadingAfter(&timeLimit, connection, settings_.metricsRequestTimeout);
    // The buffer's maximum bounds the request: when it is full with no end of head found, the read
    // fails with not_found, answered with 431 below. More than the head may have been read, so
    // headBytes marks where it ends.
    auto [error, headBytes] = co_await asio::async_read_until(
        connection, asio::dynamic_buffer(request, settings_.metricsRequestBytes), EndOfHead{});
    // The first limit covers the reading only; the reply gets a limit of its own.
    timeLimit.reset();
    std::string out;
    if (error == asio::error::not_found) {
      out = plainReply("431 Request Header Fields Too Large", false);
    } else if (error) {
      co_return;  // the client closed, or its time passed: no reply
    } else {
      out = answer(std::string_view(request).substr(0, headBytes));
    }
    // The reply within as long again; a client that does not take it is
    // closed.
    Deadline writeLimit(
        connection.get_executor(), settings_.metricsRequestTimeout,
        [](void* target) {
          // Taken and dropped so that close reports through it instead of throwing out of the
          // deadline's callback.
          std::error_code ignored;
          static_cast<Socket*>(target)->close(ignored);
        },
        &connection);
    auto [writeError, written] = co_await asio::async_write(connection, asio::buffer(out));
    // The limit may pass just as the write completes; the socket is then already closed and there
    // is nothing left to close gracefully.
    if (writeError || writeLimit.passed()) co_return;
    // writeLimit is still in scope, so the time allowed for the reply covers this closing as well.
    co_await closeGracefully(connection, settings_);
  }

  // The reply to a request's head.
  std::string answer(std::string_view requestHead) {
    // A request that starts with an empty line gives an empty `line` here and ends as 400.
    const std::string_view line = requestHead.substr(0, requestHead.find_first_of("\r\n"));
    const std::size_t firstBlank = line.find(' ');
    // For "GET /metrics HTTP/1.1" the blanks are at 3 and 12, so the method is the first 3
    // characters and the target the 8 from position 4.
    const std::size_t secondBlank = firstBlank == std::string_view::npos ? firstBlank : line.find(' ', firstBlank + 1);
    // Exactly two blanks are accepted, so a doubled blank between the parts is a 400 too. Any
    // minor version of HTTP/1 passes.
    if (secondBlank == std::string_view::npos || line.find(' ', secondBlank + 1) != std::string_view::npos ||
        line.substr(secondBlank + 1).substr(0, 7) != "HTTP/1.")
      return plainReply("400 Bad Request", false);
    const std::string_view method = line.substr(0, firstBlank);
    const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const bool head = method == "HEAD";
    if (method != "GET" && !head) return plainReply("405 Method Not Allowed", false, "Allow: GET, HEAD\r\n");
    // /metrics alone, with or without a query.
    if (target.substr(0, target.find('?')) != "/metrics") return plainReply("404 Not Found", head);

    const auto started = std::chrono::steady_clock::now();
    // Done for HEAD as well, since the Content-Length needs the finished body.
    std::vector<MetricFamily> families = metrics_.Collect();
    // The endpoint's own counts are collected before this scrape is added to them, so a scrape
    // reports those before it: the first one shows 0 scrapes.
    for (MetricFamily& f : counts_.registry.Collect()) families.push_back(std::move(f));
    std::string body = prometheus::TextSerializer().Serialize(families);
    std::string out = reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", body, head);
    // Reached by GET and HEAD of /metrics only; the error replies above are not counted.
    counts_.scrapes.Increment();
    // The size of the reply as built, headers included, whether or not the client takes it all.
    counts_.bytes.Increment(static_cast<double>(out.size()));
    // Covers collecting and serializing, in microseconds, but not the sending, which comes after
    // answer returns.
    counts_.latencies.Observe(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    return out;
  }

  const Settings settings_;
  ServerMetrics metrics_;
  ScrapeCounts counts_;
  // Declared after the settings, metrics and counts, so that coroutines destroyed with the context
  // go while those still exist, and before the acceptor, which is built on it and must be
  // destroyed first.
  asio::io_context context_{1};
  Acceptor acceptor_;
  std::thread thread_;
};

// A numeric port of 0: the system picks one.
bool systemPicksPort(std::string_view address) {
  std::string host, port;
  if (splitHostPort(address, &host, &port)) return false;
  // Starts at 1 because from_chars leaves it unchanged when it finds no number, so a service name
  // or an empty port cannot pass for 0.
  unsigned value = 1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "0" and "00" count as zero, "0x" does not.
  return error == std::errc() && end == port.data() + port.size() && value == 0;
}

}  // namespace

std::error_code startMetrics(std::string_view address, const Settings& settings, MetricsSources sources,
                             std::unique_ptr<MetricsEndpoint>* endpoint) {
  auto http = std::make_unique<HttpEndpoint>(settings, std::move(sources));
  // On failure the half-made endpoint is destroyed here, with no thread started, and *endpoint is
  // left as it was.
  if (std::error_code error = http->open(address)) return error;
  // Logged only now because the port is known once the listener is open, and before start, while
  // no other thread uses the acceptor.
  if (systemPicksPort(address)) log("Metrics: listening on", http->listening());
  http->start();
  *endpoint = std::move(http);
  return {};
}

}  // namespace dhgreet
