#include "server/backend.h"

namespace dhgreet {

// This build has no io_uring copy of the server.
std::optional<int> serveOnIoUring(std::string_view, bool) { return std::nullopt; }

}  // namespace dhgreet
