/*
 * Reads the descriptor limit and lifts its soft part as far as allowed.
 */
#include "util/limits.h"

#include <sys/resource.h>

namespace dhgreet {

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Read back, since limit holds the wished value even if setrlimit failed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace dhgreet
