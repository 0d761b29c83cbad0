// The platform seam on Windows (64-bit): the plain half.
#include "port/port.h"

#include <algorithm>
#include <thread>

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

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    int n = ::_write(fd, data, chunk);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::tm localTime(std::time_t now) {
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

bool isTerminal(int fd) { return ::_isatty(fd) != 0; }

void useUtf8Console() { ::SetConsoleOutputCP(CP_UTF8); }

// Sockets are kernel handles, not C runtime descriptors: no limit to raise.
std::string untoldErrorText(int code) { return "System error " + std::to_string(code); }

std::vector<int> commonAcceptErrors() { return {WSAEMFILE, WSAENOBUFS, WSAECONNABORTED}; }

// The Windows build has no metrics endpoint to show them.
ProcessFigures processFigures() { return {}; }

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
