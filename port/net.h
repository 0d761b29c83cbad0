// The platform seam, its half on sockets and Asio: the drain request as an
// event of an io_context, socket activation and the listener's options that
// Asio has no portable form of. net_posix.cc and net_windows.cc implement
// it; CMake compiles exactly one. Only the server links it (socket
// activation brings libsystemd with it).
#ifndef DHGREET_PORT_NET_H_
#define DHGREET_PORT_NET_H_

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace dhgreet::port {

// A socket as the system knows it (a descriptor, or a SOCKET on Windows).
using NativeSocket = asio::ip::tcp::acceptor::native_handle_type;

// ---- Stop and drain requests

// Turns the operator's drain request into one call of a handler on a
// context's thread, and lets the operator's "stop now" end the process:
//
// POSIX: the first SIGTERM drains; a second SIGTERM, or SIGINT at any time,
// ends the process at once by the signal's default action, or with status
// 128 + the signal where that action is ignored (the init process of a
// container).
//
// Windows: Ctrl+Break, closing the console window, logging off or shutting
// down drain, and so does setting the named event
// "Local\dhgreetd-drain-<process id>" (drainEventName), for service
// managers and tests. Ctrl+C ends the process at once, as the console's
// default handler does; so does a second Ctrl+Break.
//
// Only one StopRequest may exist at a time.
class StopRequest {
 public:
  explicit StopRequest(asio::io_context& context);
  ~StopRequest();  // puts the default handling back if watch installed its own
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Installs the handling and arranges for `onDrain` to run once, from the
  // context, on the first drain request. Then lets through, in the calling
  // thread, the signals that holdStopSignals (port/port.h) held back: one
  // that came meanwhile is handled now.
  std::error_code watch(std::function<void()> onDrain);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Connections

// Takes the next connection from a non-blocking listener's queue, without
// waiting, as a socket that is closed on exec, and non-blocking if asked
// (POSIX: one accept4 call either way); *connection is then the caller's to
// close. The queue being empty is asio::error::would_block.
std::error_code acceptConnection(NativeSocket listener, bool nonBlocking, NativeSocket* connection);

// Closes a socket that no Asio object owns.
void closeConnection(NativeSocket connection);

// The bytes that have arrived on a connection and not yet been read
// (FIONREAD); 0 when the system does not say. Safe from any thread while
// the socket is open.
std::size_t bytesWaiting(NativeSocket connection);

// The bytes a connection has received since it opened, read or not (Linux:
// TCP_INFO's tcpi_bytes_received); 0 when the system does not say. It
// counts what a read has taken from the socket before the reader learns of
// it, which bytesWaiting no longer does. Safe from any thread while the
// socket is open.
std::size_t bytesReceived(NativeSocket connection);

// Ends, from any thread, the reading of a connection: a pending read, and
// every read after it, ends at once (at the end of stream, or aborted on
// Windows) instead of waiting for bytes. The socket stays open, and writes
// to it still work.
void interruptRead(NativeSocket connection);

// ---- A loop's wait for a listener's queue

// A wait for connections on a listener that any thread can end without
// cancelling it: an epoll set of the listener and a bell (an eventfd), on
// one event loop's context. Several loops may wait on one listener, each
// with its own. Asio 1.22's io_uring service sends a cancellation with
// whatever completion tag its ring's slot last carried, so a cancelled
// wait there can complete some other operation in its place (a session's
// read or write ends with a stray result); ringing the bell cancels
// nothing. Linux only: elsewhere open() says "Operation not supported"
// (the accepts there go through the completion port).
class ListenerWait {
 public:
  explicit ListenerWait(asio::io_context& context);
  ~ListenerWait();
  ListenerWait(const ListenerWait&) = delete;
  ListenerWait& operator=(const ListenerWait&) = delete;

  // On the loop's thread: the set and its bell, for `listener`, which
  // must stay open while this is; close() (or the destructor) closes them.
  std::error_code open(NativeSocket listener);
  bool isOpen() const;
  void close();

  // On the loop's thread, open: ends once a connection is queued on the
  // listener or the bell has rung, and a ring is heard once: the wait
  // after it waits again.
  asio::awaitable<std::error_code> wait();

  // From any thread, while open (the caller keeps it from closing
  // meanwhile): ends the wait, or the next one.
  void ring();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Socket activation (systemd)

// The listening sockets passed by a service manager (LISTEN_FDS and
// LISTEN_PID, which are removed from the environment). None, or a build
// without libsystemd: an empty list and no error.
std::error_code passedSockets(std::vector<int>* sockets);

// The protocol of `fd` when it is a listening TCP socket (IPv4 or IPv6);
// else "Socket operation on non-socket" (std::errc::not_a_socket).
std::error_code listeningProtocol(int fd, asio::ip::tcp* protocol);

// ---- Socket options of a listener

// Binding the listener's address: POSIX lets a restarted server bind past
// connections in TIME_WAIT (SO_REUSEADDR); Windows keeps every other socket
// off the address (SO_EXCLUSIVEADDRUSE; its SO_REUSEADDR would let another
// process take the port).
std::error_code setAddressReuse(NativeSocket listener);

// TCP keep-alive probes after `idle` without traffic, then every `interval`
// (keep-alive itself is switched on with Asio's portable option).
std::error_code setKeepAliveTiming(NativeSocket listener, std::chrono::seconds idle, std::chrono::seconds interval);

}  // namespace dhgreet::port

#endif  // DHGREET_PORT_NET_H_
