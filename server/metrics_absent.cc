// The metrics endpoint in a build without prometheus-cpp: asking for it is
// refused, so that an operator who set DHGREETD_METRICS learns at start
// that nothing will answer there.
#include "server/metrics.h"

#include "util/errors.h"

namespace dhgreet {

std::error_code startMetrics(std::string_view, const Settings&, MetricsSources, std::unique_ptr<MetricsEndpoint>*) {
  return Errc::noMetrics;
}

}  // namespace dhgreet
