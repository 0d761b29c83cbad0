// The switch to the io_uring sibling (server/backend.h). Compiled into each
// program with that program's own sibling, if any: DHGREET_IO_URING_SIBLING
// is the sibling's file name beside dhgreetd in the build tree and
// DHGREET_IO_URING_SIBLING_INSTALLED its installed path relative to the
// folder of dhgreetd (CMakeLists.txt); both are empty in the sibling
// itself and where no sibling is built.
#include "server/backend.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "port/port.h"
#include "server/metrics.h"

namespace dhgreet {

void switchToIoUring(char** argv) {
  constexpr std::string_view beside = DHGREET_IO_URING_SIBLING;
  constexpr std::string_view installed = DHGREET_IO_URING_SIBLING_INSTALLED;
  if (beside.empty() && installed.empty()) return;
  if (std::getenv("DHGREET_TEST_EPOLL") != nullptr) return;
  // One ring for each event loop that the server will run, and one for the
  // metrics endpoint's HTTP server if it is asked for.
  const unsigned rings = port::usableCores() + (metricsAddress().empty() ? 0 : 1);
  if (!port::ioUringAvailable(ioUringEntries, rings)) return;
  const std::string self = port::ownExecutable();
  if (self.empty()) return;
  const std::filesystem::path folder = std::filesystem::path(self).parent_path();
  for (std::string_view candidate : {beside, installed}) {
    if (candidate.empty()) continue;
    // Returns only when the program cannot be started (missing, not
    // executable): then the next place, and at last epoll.
    (void)port::replaceProgram((folder / candidate).lexically_normal().string(), argv);
  }
}

}  // namespace dhgreet
