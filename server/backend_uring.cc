#include <cstdlib>

#include "server/backend.h"

// The entry of the io_uring build (server/uring_entry.cc): the server's
// status, or -1 when the kernel refuses io_uring.
extern "C" int dhgreet_serve_on_io_uring(const char* address, std::size_t length, bool verbose);

namespace dhgreet {

std::optional<int> serveOnIoUring(std::string_view address, bool verbose) {
  if (std::getenv("DHGREET_TEST_EPOLL") != nullptr) return std::nullopt;
  const int status = dhgreet_serve_on_io_uring(address.data(), address.size(), verbose);
  if (status < 0) return std::nullopt;
  return status;
}

}  // namespace dhgreet
