// The metrics endpoint on prometheus-cpp: its HTTP server (civetweb) and
// its text format, over a collectable of the server's own that reads the
// counters at each scrape. prometheus-cpp's own Counter and Histogram are
// not used on the sessions' path: its Histogram takes a lock for every
// observation.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include "crypto/power_internal.h"
#include "counters/counters.h"
#include "port/net.h"
#include "port/port.h"
#include "server/metrics.h"
#include "transport/backend.h"
#include "util/address.h"
#include "util/errors.h"
#include "util/log.h"

namespace dhgreet {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Starts a family without samples; the caller appends one ClientMetric for each set of label
// values.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Any type but Counter is written as a gauge, so histograms can't go through here and are filled
// in by hand in Collect.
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

// Builds every family afresh at each scrape and keeps no counts of its own. Collect runs on the
// endpoint's threads while sessions go on, so whatever it reads must be safe to read concurrently.
class ServerMetrics final : public prometheus::Collectable {
 public:
  explicit ServerMetrics(MetricsSources sources) : sources_(std::move(sources)) {}

  std::vector<MetricFamily> Collect() const override {
    // One snapshot feeds the accepted, outcome, duration and accept-error families. The other
    // values are read later, each at its own moment, so a scrape can show small differences
    // between them, such as a session that ended in between.
    const metrics::Totals totals = metrics::totals();
    std::vector<MetricFamily> out;
    out.push_back(single("dhgreet_connections_accepted_total", "Connections accepted.", MetricType::Counter,
                         static_cast<double>(totals.accepted)));

    MetricFamily outcomes = family("dhgreet_sessions_total", "Sessions ended, by outcome (one per log outcome).",
                                   MetricType::Counter);
    // Outcomes that have not happened yet are exported as 0, so each series exists from the first
    // scrape.
    for (std::size_t i = 0; i < metrics::outcomeCount; ++i)
      outcomes.metric.push_back(
          value(MetricType::Counter, static_cast<double>(totals.outcomes[i]),
                {{"outcome", std::string(metrics::outcomeLabel(static_cast<metrics::Outcome>(i)))}}));
    out.push_back(std::move(outcomes));

    out.push_back(single("dhgreet_sessions_in_flight", "Connections accepted and not yet closed.",
                         MetricType::Gauge, static_cast<double>(sources_.sessionsInFlight())));

    MetricFamily duration = family("dhgreet_session_duration_seconds",
                                   "Time from a connection's accept to its close.", MetricType::Histogram);
    ClientMetric histogram;
    std::uint64_t cumulative = 0;
    // sessionBuckets counts each session in one bucket, while the text format wants each bucket to
    // include those below it. With two bounds and counts 3, 2 and 1, the exported buckets are 3, 5
    // and, for infinity, 6.
    for (std::size_t i = 0; i < metrics::sessionSecondsBounds.size(); ++i) {
      cumulative += totals.sessionBuckets[i];
      histogram.histogram.bucket.push_back({cumulative, metrics::sessionSecondsBounds[i]});
    }
    // The entry after the last bound holds the longer sessions; it is exported only through the
    // infinity bucket.
    cumulative += totals.sessionBuckets.back();
    histogram.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    // Taken from the running sum, so that the sample count equals the infinity bucket, as the
    // format requires.
    histogram.histogram.sample_count = cumulative;
    histogram.histogram.sample_sum = totals.sessionSeconds;
    duration.metric.push_back(std::move(histogram));
    out.push_back(std::move(duration));

    MetricFamily batches = family("dhgreet_batch_sessions",
                                  "Sessions per batch of exponentiations, by kind: B = g^b or s = A^b.",
                                  MetricType::Histogram);
    const ExponentBatches::Sizes sizes = sources_.batchSizes();
    for (int kind : {ExponentBatches::generator, ExponentBatches::power}) {
      ClientMetric m;
      m.label = {{"kind", kind == ExponentBatches::generator ? "B" : "s"}};
      std::uint64_t count = 0;
      double sum = 0;
      // The index k is itself the batch size, so the bounds are the whole numbers from 1 to
      // batchLanes. The count is of batches and the sum is of sessions: two batches of 1 and three
      // of 2 give buckets 2 and 5, count 5 and sum 2 + 6 = 8, a mean of 1.6 sessions per batch.
      for (std::size_t k = 1; k <= batchLanes; ++k) {
        count += sizes[kind][k];
        sum += static_cast<double>(k * sizes[kind][k]);
        m.histogram.bucket.push_back({count, static_cast<double>(k)});
      }
      // Nothing is added after the largest size, so this bucket equals the last finite one; the
      // format still needs it.
      m.histogram.bucket.push_back({count, std::numeric_limits<double>::infinity()});
      m.histogram.sample_count = count;
      m.histogram.sample_sum = sum;
      batches.metric.push_back(std::move(m));
    }
    out.push_back(std::move(batches));

    MetricFamily accepts = family("dhgreet_accept_errors_total", "Failed accepts, by error (\"Accept:\" lines).",
                                  MetricType::Counter);
    // Series appear only for the errors in the snapshot; with none, the family has no samples.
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

    MetricFamily info = family("dhgreet_build_info",
                               "The version, the exponentiation path in use (ifma or gmp) and the event loops' backend "
                               "(io_uring or epoll).",
                               MetricType::Gauge);
    // The sample's value is a constant 1; the information is in its labels, which a query can join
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
  MetricsSources sources_;
};

class PrometheusEndpoint final : public MetricsEndpoint {
 public:
  // The exposer's constructor starts the HTTP server and throws if it can't; startMetrics turns
  // that into an error code.
  PrometheusEndpoint(std::vector<std::string> options, MetricsSources sources)
      : collectable_(std::make_shared<ServerMetrics>(std::move(sources))), exposer_(std::move(options)) {
    exposer_.RegisterCollectable(collectable_);
  }

 private:
  // The exposer holds only a weak pointer to what is registered, so this member keeps the
  // collectable alive.
  std::shared_ptr<ServerMetrics> collectable_;
  prometheus::Exposer exposer_;  // first to go: its threads stop before the collectable
};

// civetweb's form of the address: "a.b.c.d:port" or "[v6]:port", numeric,
// after a bind on it that gives the system's error if the address cannot be
// had. The bind is let go at once; civetweb binds it again.
std::error_code civetwebPort(std::string_view address, std::string* out) {
  using asio::ip::tcp;
  std::string host, port;
  if (std::error_code error = splitHostPort(address, &host, &port)) return error;
  // An empty host means IPv4 alone here, unlike in openListener, which tries a dual-stack socket
  // first.
  if (host.empty()) host = "0.0.0.0";
  // Never run: it only backs the resolver and the probes, whose calls are all synchronous.
  asio::io_context context;
  tcp::resolver resolver(context);
  std::error_code error;
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::address_configured, error);
  if (error) return error;
  error = std::make_error_code(std::errc::address_not_available);
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    // Local to the iteration, so the port is released on each way out, before civetweb binds it.
    tcp::acceptor probe(context);
    probe.open(endpoint.protocol(), error);
    // Each step runs only if those before it succeeded, so error keeps the first failure for this
    // entry. Address reuse keeps old connections in TIME_WAIT from failing the probe after a
    // restart.
    if (!error) error = port::setAddressReuse(probe.native_handle());
    if (!error) probe.bind(endpoint, error);
    // Listening is part of the probe because, with address reuse, a bind can succeed where
    // listening is still refused.
    if (!error) probe.listen(1, error);
    if (error) continue;
    // Built from the resolved endpoint, so names of hosts and services come out as numbers.
    const std::string ip = endpoint.address().to_string();
    *out = (endpoint.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(endpoint.port());
    return {};
  }
  // The last entry's error, or address_not_available if there were no entries.
  return error;
}

}  // namespace

std::error_code startMetrics(std::string_view address, MetricsSources sources,
                             std::unique_ptr<MetricsEndpoint>* endpoint) {
  std::string listening;
  // Probed first because the exposer's exception would not give the caller the system's error
  // code.
  if (std::error_code error = civetwebPort(address, &listening)) return error;
  // Two threads serve requests; a request must arrive whole, within 8 KiB,
  // in 5 s, and each connection carries one request.
  std::vector<std::string> options = {"listening_ports",  listening, "num_threads", "2",
                                      "request_timeout_ms", "5000",  "max_request_size", "8192",
                                      "enable_keep_alive", "no"};
  // Still needed after a successful probe, since another process can take the port in between. On
  // failure *endpoint is left as it was.
  try {
    *endpoint = std::make_unique<PrometheusEndpoint>(std::move(options), std::move(sources));
  } catch (const std::exception&) {
    return Errc::metricsListen;
  }
  return {};
}

}  // namespace dhgreet
