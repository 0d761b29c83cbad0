// The event loops' backend, chosen at start-up: io_uring where the kernel
// allows it, epoll where it does not (and on Windows its completion ports).
//
// Asio picks its backend when it is compiled, so the server is built twice
// from the same sources (CMakeLists.txt): dhgreetd on epoll, and its
// sibling dhgreetd-io_uring on io_uring alone, a program of its own that
// only dhgreetd starts. dhgreetd, once its options are read and before it
// opens anything, replaces itself with the sibling (switchToIoUring) where
// the kernel sets up io_uring; each program has its own logger, metrics,
// signal state and tables, as every program has.
#ifndef DHGREET_SERVER_BACKEND_H_
#define DHGREET_SERVER_BACKEND_H_

namespace dhgreet {

// The entries of each event loop's ring on io_uring: Asio 1.22's
// io_uring_service::ring_size (private to Asio; backend_test reads the
// sibling's rings in /proc), so that the probe asks the kernel for what the
// loops will.
inline constexpr unsigned ioUringEntries = 16384;

// Where this program has an io_uring sibling (dhgreetd; not the sibling
// itself, not Windows or a build without liburing), the environment does
// not hold DHGREET_TEST_EPOLL (the tests' switch to epoll on a kernel with
// io_uring, not an option for users) and the kernel sets up one ring per
// event loop (port::ioUringAvailable; it refuses with ENOSYS, EPERM from a
// container's seccomp profile or kernel.io_uring_disabled, or ENOMEM),
// replaces this process's program with the sibling: the same process id
// (so that LISTEN_PID still names it for socket activation), the same
// arguments `argv` (argv[0] included, so that its messages name the program
// as this one's would) and the same environment and descriptors. The
// sibling is looked for beside this program's own executable (the build
// tree), then at its installed place relative to it (lib/dhgreet/ beside
// bin/), never on the PATH or by anything a user passes. Returns, having
// written and kept open nothing, when it does not switch: the caller then
// serves on epoll. A normal start is silent either way.
void switchToIoUring(char** argv);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_BACKEND_H_
