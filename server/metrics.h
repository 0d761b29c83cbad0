// The metrics endpoint: the server's counts in the Prometheus text format,
// GET /metrics over HTTP, on an address of its own. Off unless the
// environment variable DHGREETD_METRICS names that address ("host:port",
// as -addr takes it: a name, an IPv4 address or a bracketed IPv6 one; an
// empty host is every local address, over IPv6 and IPv4 where the system
// offers both).
//
// Its HTTP server is the endpoint's own, on Asio, run by a thread of its
// own and never on the sessions' event loops: a scrape reads the counters
// of counters/counters.h and the sources below, and a slow or hostile HTTP
// client holds only that thread's connections, a few at once, each with a
// time limit and a bounded request (Settings). Each connection carries one
// request. The endpoint stops at once when it is destroyed, whatever its
// clients are doing. prometheus-cpp's core gives the text format. Builds
// without prometheus-cpp (Windows) have no endpoint: asking for one there
// fails at start.
#ifndef DHGREET_SERVER_METRICS_H_
#define DHGREET_SERVER_METRICS_H_

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "exchange/batch.h"
#include "util/settings.h"

namespace dhgreet {

// The environment variable that names the endpoint's address.
inline constexpr const char* metricsVariable = "DHGREETD_METRICS";

// What a scrape reads besides the counters, from the endpoint's threads
// (each must be safe from any thread while the endpoint runs).
struct MetricsSources {
  std::function<std::size_t()> sessionsInFlight;         // connections from accept to close
  std::function<ExponentBatches::Sizes()> batchSizes;   // summed over the event loops
  std::size_t descriptorLimit = 0;                       // 0: unknown
};

class MetricsEndpoint {
 public:
  virtual ~MetricsEndpoint() = default;
};

// The address in DHGREETD_METRICS; empty when it is not set or empty.
inline std::string metricsAddress() {
  const char* given = std::getenv(metricsVariable);
  return given != nullptr ? given : "";
}

// Starts the endpoint on `address` into *endpoint, which serves until it is
// destroyed. Fails with the address's error ("missing port in address", a
// resolver's, or the system's for the listener: "Address already in use"),
// and with "not built in" in a build without it; the server logs it after
// "Listen:metrics endpoint: ". When the port is 0 the system picks one,
// and the endpoint logs the address it listens on: "Metrics: listening on
// 127.0.0.1:40123" (a normal start is silent otherwise).
std::error_code startMetrics(std::string_view address, const Settings& settings, MetricsSources sources,
                             std::unique_ptr<MetricsEndpoint>* endpoint);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_METRICS_H_
