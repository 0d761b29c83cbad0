// dhgreet-null-server built without liburing: -uring falls back to epoll.
#include <cstdio>

#include "bench/null_server.h"

namespace dhgreet::null_server {

std::optional<int> serveOnUring(int, int, const std::string&) {
  std::fprintf(stderr, "dhgreet-null-server: built without liburing (package liburing-dev), using epoll\n");
  return std::nullopt;
}

}  // namespace dhgreet::null_server
