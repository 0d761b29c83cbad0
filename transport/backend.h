// The event loops' backend, in one place: everything that differs between
// Asio's readiness backend (epoll) and its completion backends (io_uring,
// Windows' completion ports) is decided here, and no other file of the
// programs tests Asio's ASIO_HAS_* macros (platform_seam checks it).
//
// Asio picks its backend when it is compiled, so each build of the
// transport is on one backend: dhgreetd on epoll (or Windows' completion
// ports), its io_uring sibling on io_uring alone (server/main.cc).
#ifndef DHGREET_TRANSPORT_BACKEND_H_
#define DHGREET_TRANSPORT_BACKEND_H_

#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "port/net.h"
#include "transport/io.h"

namespace dhgreet::backend {

// The backend's name, as dhgreet_build_info gives it.
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
inline constexpr std::string_view name = "io_uring";
#elif defined(ASIO_HAS_IOCP)
inline constexpr std::string_view name = "iocp";
#elif defined(ASIO_HAS_KQUEUE)
inline constexpr std::string_view name = "kqueue";
#else
inline constexpr std::string_view name = "epoll";
#endif

// Whether the backend waits for a socket to be ready and then makes the
// call itself (epoll, kqueue), rather than handing the operation to the
// system to complete (io_uring, completion ports). Only the former wants
// non-blocking sockets: on io_uring Asio turns a non-blocking socket's
// reads into a wait for readiness followed by a call, which in Asio 1.22
// reports the end of stream with the wait's result as its byte count, and
// tries a cancelled read again instead of ending it. So on every backend a
// read is ended from outside by endReading, never by Asio's cancellation.
inline constexpr bool readiness = name == "epoll" || name == "kqueue";

// Whether a wait for a listener to be readable is one of the backend's own
// operations (epoll, kqueue, io_uring), so that an accept loop can wait and
// then take the listener's queue itself. On Windows Asio would serve that
// wait from a thread of its own running select, and the accept loop
// accepts through the completion port instead (acceptOne).
inline constexpr bool listenerWaits = name != "iocp";

// Ends, from any thread, the reading of an open connection: a pending read,
// and every read after it, ends at once (at the end of stream; aborted on
// Windows); writes still work.
inline void endReading(port::NativeSocket connection) { port::interruptRead(connection); }

// A connection taken from a listener's queue. take() accepts the next
// queued connection (the listener non-blocking), without waiting, and takes
// its socket into Asio as what it is: the only descriptor of its socket
// and, on a readiness backend, already non-blocking, so that Asio makes no
// ioctl on its first operation and no epoll_ctl before its close. It then
// goes on as a plain Socket (moved). asio::error::would_block when the
// queue is empty; another error when the accept failed, and then nothing
// is open.
class AcceptedSocket : public Socket {
 public:
  explicit AcceptedSocket(const TupleExecutor& executor) : Socket(executor) {}
  std::error_code take(Acceptor& listener, const asio::ip::tcp& protocol);
};

}  // namespace dhgreet::backend

#endif  // DHGREET_TRANSPORT_BACKEND_H_
