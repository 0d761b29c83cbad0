// The platform seam: everything that differs between POSIX systems and
// Windows, and nothing else. port_posix.cc and port_windows.cc implement it;
// CMake compiles exactly one of them, and no other file of the programs
// names a system header or tests which platform it is built for.
#ifndef DHGREET_PORT_PORT_H_
#define DHGREET_PORT_PORT_H_

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

#include "exchange/io.h"

namespace dhgreet::port {

// ---- Standard streams and the log

// The descriptor of standard error.
inline constexpr int standardError = 2;

// Writes all of `size` bytes to descriptor `fd`, again after a short or an
// interrupted write. False when a write fails.
bool writeAll(int fd, const char* data, std::size_t size);

// `now` in the local time zone.
std::tm localTime(std::time_t now);

// True when descriptor `fd` is a terminal (a console on Windows).
bool isTerminal(int fd);

// Makes a console show the UTF-8 that the programs write (on Windows a
// console otherwise decodes it in the ANSI code page). Elsewhere nothing.
void useUtf8Console();

// ---- Process limits and signals

// Raises the soft limit on open descriptors to the hard limit, which only
// an administrator can raise further. Returns the limit in force afterwards
// (0 when it cannot be read, or the system has no such limit). Failing to
// raise it is not an error: the process runs with what it has.
std::size_t raiseDescriptorLimit();

// The cores this process may run on (affinity, cgroups), at least 1.
unsigned usableCores();

// Writes to a closed connection fail with an error instead of ending the
// process (SIGPIPE ignored; nothing to do where there is no such signal).
void ignoreBrokenPipe();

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
  // context, on the first drain request.
  std::error_code watch(std::function<void()> onDrain);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The name of the event that drains the process with id `pid` (Windows).
std::wstring drainEventName(unsigned long pid);

// Asks process `pid` to drain as a service manager would: SIGTERM, or on
// Windows its drain event (an error when it has none).
std::error_code requestDrain(unsigned long pid);

// The id of this process.
unsigned long currentProcessId();

// ---- Socket activation (systemd)

// The listening sockets passed by a service manager (LISTEN_FDS and
// LISTEN_PID, which are removed from the environment). None, or a build
// without libsystemd: an empty list and no error.
std::error_code passedSockets(std::vector<int>* sockets);

// The protocol of `fd` when it is a listening TCP socket (IPv4 or IPv6);
// else "Socket operation on non-socket" (std::errc::not_a_socket).
std::error_code listeningProtocol(int fd, asio::ip::tcp* protocol);

// ---- Socket options

// Binding the listener's address: POSIX lets a restarted server bind past
// connections in TIME_WAIT (SO_REUSEADDR); Windows keeps every other socket
// off the address (SO_EXCLUSIVEADDRUSE; its SO_REUSEADDR would let another
// process take the port).
std::error_code setAddressReuse(Acceptor& listener);

// TCP keep-alive probes after `idle` without traffic, then every `interval`
// (keep-alive itself is switched on with Asio's portable option).
std::error_code setKeepAliveTiming(Acceptor& listener, std::chrono::seconds idle, std::chrono::seconds interval);

// Send flags that tell the system more bytes follow at once, so that the
// bytes of this send wait in the socket to leave in one segment with those
// of the next send, or with the end of stream that a shutdown or close
// sends (MSG_MORE on Linux). Zero where there is no such flag: each send
// then goes out on its own, as without it.
int moreToComeFlags();

// ---- Benchmarks

// CPU time of the calling thread, in seconds.
double threadCpuSeconds();

}  // namespace dhgreet::port

#endif  // DHGREET_PORT_PORT_H_
