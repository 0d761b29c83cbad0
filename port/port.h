// The platform seam, its plain half: everything that differs between POSIX
// systems and Windows and needs no sockets (standard streams, process
// limits, drain requests, clocks). port_posix.cc and port_windows.cc
// implement it; CMake compiles exactly one of them, and no other file of the
// programs names a system header or tests which platform it is built for.
// The half that needs sockets and Asio is port/net.h. Neither includes
// anything of the programs'.
#ifndef DHGREET_PORT_PORT_H_
#define DHGREET_PORT_PORT_H_

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace dhgreet::port {

// ---- Standard streams and the log

// The descriptor of standard error.
inline constexpr int standardError = 2;

// What writeAll came to: the bytes written, and the error that stopped it
// (none when all were written).
struct Written {
  std::size_t bytes = 0;
  std::error_code error;
};

// Writes all of `size` bytes to descriptor `fd` as a blocking write does:
// again after a short or an interrupted write, and on a descriptor that is
// non-blocking (stderr shares its flags with whoever else holds it) again
// once it takes bytes, instead of failing with EAGAIN. Stops at the first
// write that fails otherwise: a full disk (ENOSPC), a pipe whose reader is
// gone (EPIPE), a descriptor not open for writing (EBADF).
Written writeAll(int fd, const char* data, std::size_t size);

// `now` in the local time zone.
std::tm localTime(std::time_t now);

// True when descriptor `fd` is a terminal (a console on Windows).
bool isTerminal(int fd);

// Makes a console show the UTF-8 that the programs write (on Windows a
// console otherwise decodes it in the ANSI code page). Elsewhere nothing.
void useUtf8Console();

// ---- Errors

// The text for a system error number that the system describes with no
// text of its own: "Unknown error 1234" as the C library puts it, or on
// Windows "System error 10048" as its console tools do.
std::string untoldErrorText(int code);

// The description of `error` where the platform's own text for it is not
// the one to show, else empty (the error's message stands; always so on
// POSIX). On Windows, for the system's error categories (Asio's and
// std::system_category): the common Winsock errors read as Linux words
// them ("Address already in use" for WSAEADDRINUSE, 10048), so that a log
// reads the same on both systems, in any language of Windows, and under
// Wine, whose message table has none for them; other codes of
// std::system_category read as Windows' message table has them (GCC 12's
// category gives the C library's text for an errno of the same number), or
// as untoldErrorText where it has none.
std::string systemErrorText(const std::error_code& error);

// The error numbers a failing accept meets most, in the system's own
// numbering: no descriptor left for the process or the system, no buffer
// space or memory, a connection aborted while it waited in the queue
// (EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED; on Windows their WSA
// codes where there is one).
std::vector<int> commonAcceptErrors();

// ---- The process's own figures, as a metrics scrape shows them

// Each is empty where the system does not tell it.
struct ProcessFigures {
  std::optional<double> cpuSeconds;     // user and system CPU time used, in seconds
  std::optional<double> residentBytes;  // resident memory
  std::optional<double> virtualBytes;   // virtual memory
  std::optional<double> startTime;      // when the process started, in seconds since the Unix epoch
};

// Linux reads them from /proc/self/stat (and the boot time in /proc/stat);
// another POSIX system tells the CPU time alone (getrusage); Windows, whose
// build has no metrics endpoint, none.
ProcessFigures processFigures();

// ---- The process's first moments

// Opens the null device onto each of the standard descriptors 0, 1 and 2
// that is closed, as daemons do, so that the first descriptors the process
// opens (an event loop's ring or eventfd, a listener, a connection) cannot
// take their numbers and have the log written into them. Called first
// thing. Nothing on Windows, whose sockets and event handles are no C
// runtime descriptors.
void openClosedStandardDescriptors();

// Holds back the signals of a drain and a stop (SIGTERM, SIGINT) in the
// calling thread and the threads it starts, until StopRequest::watch
// (port/net.h) has installed their handling and lets them through: one
// that came before is handled then, as if it came then. Called first thing,
// so that a signal in the start's first moments (before the tables and the
// listeners are ready) drains instead of killing. The mask is kept across
// exec, so that the io_uring sibling starts with them held too. Nothing on
// Windows.
void holdStopSignals();

// ---- Process limits and signals

// Raises the soft limit on open descriptors to the hard limit, which only
// an administrator can raise further. Returns the limit in force afterwards
// (0 when it cannot be read, or the system has no such limit). Failing to
// raise it is not an error: the process runs with what it has.
std::size_t raiseDescriptorLimit();

// How many descriptors this process has open (0 when the system does not
// say, and on Windows, whose handles have no such limit).
std::size_t openDescriptors();

// The cores this process may run on (affinity, cgroups), at least 1.
unsigned usableCores();

// Writes to a closed connection fail with an error instead of ending the
// process (SIGPIPE ignored; nothing to do where there is no such signal).
void ignoreBrokenPipe();

// ---- Drain requests

// The name of the event that drains the process with id `pid` (Windows).
std::wstring drainEventName(unsigned long pid);

// Asks process `pid` to drain as a service manager would: SIGTERM, or on
// Windows its drain event (an error when it has none).
std::error_code requestDrain(unsigned long pid);

// The id of this process.
unsigned long currentProcessId();

// ---- The program and its io_uring sibling

// Whether the kernel lets this process set up `instances` io_uring
// instances of `entries` entries each at once: io_uring_setup succeeds for
// every one (they are closed again before this returns). False where it
// fails (ENOSYS: a kernel without io_uring, qemu-user, or a seccomp filter
// that answers so; EPERM: a container's seccomp profile or
// kernel.io_uring_disabled; ENOMEM: no memory for the rings), and on
// systems without io_uring.
bool ioUringAvailable(unsigned entries, unsigned instances);

// The path of this process's own executable as the system knows it
// (/proc/self/exe on Linux: not argv[0], not the PATH); empty where the
// system does not tell.
std::string ownExecutable();

// Replaces the program of this process with the one at `path`: the same
// process id, the arguments `argv` (argv[0] first, ending with a null
// pointer), this process's environment and its open descriptors. Returns
// only when that fails, with the error (function_not_supported on Windows,
// which has no such call).
std::error_code replaceProgram(const std::string& path, char* const* argv);

// ---- Sockets

// Send flags that tell the system more bytes follow at once, so that the
// bytes of this send wait in the socket to leave in one segment with those
// of the next send, or with the end of stream that a shutdown or close
// sends (MSG_MORE on Linux). Zero where there is no such flag: each send
// then goes out on its own, as without it.
int moreToComeFlags();

// ---- Benchmarks

// CPU time of the calling thread, in seconds.
double threadCpuSeconds();

// ---- Threads

// Names the calling thread, as ps, top -H and debuggers show it: at most
// 15 characters are kept (Linux). Nothing where the system has no such
// name.
void nameThisThread(const char* name);

}  // namespace dhgreet::port

#endif  // DHGREET_PORT_PORT_H_
