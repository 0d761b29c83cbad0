// The platform seam on Windows (64-bit): the plain half.
#include "port/port.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <thread>

// Winsock before windows.h: the Winsock error codes.
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace dhgreet::port {
namespace {

// Standard output and error in binary mode from the start, so that a line
// ends in a line feed as on every other platform (text mode would write
// CR LF) and the greeting's bytes pass unchanged.
const bool binaryStreams = [] {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  return true;
}();

}  // namespace

// The C runtime's descriptors block: no EAGAIN to wait out.
Written writeAll(int fd, const char* data, std::size_t size) {
  Written done;
  while (done.bytes < size) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size - done.bytes, 1u << 30));
    const int n = ::_write(fd, data + done.bytes, chunk);
    if (n > 0) {
      done.bytes += static_cast<std::size_t>(n);
      continue;
    }
    done.error = n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
    return done;
  }
  return done;
}

std::tm localTime(std::time_t now) {
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

bool isTerminal(int fd) { return ::_isatty(fd) != 0; }

void useUtf8Console() { ::SetConsoleOutputCP(CP_UTF8); }

std::string untoldErrorText(int code) { return "System error " + std::to_string(code); }

std::vector<int> commonAcceptErrors() { return {WSAEMFILE, WSAENOBUFS, WSAECONNABORTED}; }

// The Windows build has no metrics endpoint to show them.
ProcessFigures processFigures() { return {}; }

namespace {

// The Winsock errors a server and its clients meet, with Linux's words for
// them: the C library's for the errno of the same meaning, and Asio's for
// the name lookups and the aborted operation, as Asio gives them there.
struct CommonError {
  int code;
  const char* text;
};
constexpr CommonError commonErrors[] = {
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file descriptor"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Transport endpoint is already connected"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSATYPE_NOT_FOUND, "Service not found"},
    {WSAHOST_NOT_FOUND, "Host not found (authoritative)"},
    {WSATRY_AGAIN, "Host not found (non-authoritative), try again later"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during database lookup"},
    {WSANO_DATA, "The query is valid, but it does not have associated data"},
    {ERROR_OPERATION_ABORTED, "Operation aborted."},
};

// Windows' message table's text for `code`, its line end removed; empty
// where the table has none.
std::string messageTableText(int code) {
  char text[512];
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                  sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
    --length;
  return std::string(text, length);
}

}  // namespace

// Asio's system category (its netdb and addrinfo categories are the same
// one on Windows) is known by its name: this half of the seam has no Asio.
std::string systemErrorText(const std::error_code& error) {
  const bool libraryCategory = error.category() == std::system_category();
  if (!libraryCategory && std::strcmp(error.category().name(), "asio.system") != 0) return {};
  for (const CommonError& common : commonErrors)
    if (common.code == error.value()) return common.text;
  if (!libraryCategory) return {};
  std::string text = messageTableText(error.value());
  return text.empty() ? untoldErrorText(error.value()) : text;
}

// Sockets are kernel handles, not C runtime descriptors: no limit to raise.

std::size_t raiseDescriptorLimit() { return 0; }

std::size_t openDescriptors() { return 0; }

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Sockets and events are handles, never C runtime descriptors: none can
// take the number of a closed standard stream.
void openClosedStandardDescriptors() {}

// Ctrl+Break and the drain event are handled once StopRequest::watch runs;
// there is no mask to hold them in before.
void holdStopSignals() {}

// Winsock has no SIGPIPE: a write to a closed connection fails.
void ignoreBrokenPipe() {}

std::wstring drainEventName(unsigned long pid) { return L"Local\\dhgreetd-drain-" + std::to_wstring(pid); }

std::error_code requestDrain(unsigned long pid) {
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, drainEventName(pid).c_str());
  if (event == nullptr) return {static_cast<int>(::GetLastError()), std::system_category()};
  std::error_code error;
  if (!::SetEvent(event)) error = {static_cast<int>(::GetLastError()), std::system_category()};
  ::CloseHandle(event);
  return error;
}

unsigned long currentProcessId() { return ::GetCurrentProcessId(); }

// ---- The program and its io_uring sibling

// Windows has no io_uring, and no call that replaces a process's program.
bool ioUringAvailable(unsigned, unsigned) { return false; }

std::string ownExecutable() { return {}; }

std::error_code replaceProgram(const std::string&, char* const*) {
  return std::make_error_code(std::errc::function_not_supported);
}

// ---- Sockets

int moreToComeFlags() { return 0; }

// ---- Benchmarks

double threadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns ticks
}

// Windows names threads by SetThreadDescription, which MinGW's import
// libraries do not all have; the loops go unnamed there.
void nameThisThread(const char*) {}

}  // namespace dhgreet::port
