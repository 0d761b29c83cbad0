// The event loops' backend, chosen at start-up: io_uring where the kernel
// allows it, epoll where it does not (and on Windows its completion ports).
//
// Asio picks its backend when it is compiled, so dhgreetd carries a second
// build of the whole server for io_uring, in namespaces of its own
// (dhgreet_uring, with Asio's as dhgreet_uring_asio), so that the two never
// share a symbol. main asks it to serve first; it declines, having opened
// and logged nothing, when this build has no such copy (no liburing, or
// not Linux), when the kernel refuses io_uring (ENOSYS; EPERM from a
// container's seccomp profile or a hardened kernel; or no memory for its
// rings), or when the environment holds DHGREET_TEST_EPOLL, the switch by
// which the tests run the epoll server on a kernel that has io_uring.
// A normal start is silent either way.
#ifndef DHGREET_SERVER_BACKEND_H_
#define DHGREET_SERVER_BACKEND_H_

#include <optional>
#include <string_view>

namespace dhgreet {

// Serves as serve() does (server/server.h) with the default Settings, on
// io_uring, and returns its status; nothing when it declines (see above).
std::optional<int> serveOnIoUring(std::string_view address, bool verbose);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_BACKEND_H_
