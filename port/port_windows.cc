// The platform seam on Windows (64-bit, Winsock 2 through Asio).
//
// Asio's headers come first: they include winsock2.h before windows.h.
#include "port/port.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <asio/windows/object_handle.hpp>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>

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
std::size_t raiseDescriptorLimit() { return 0; }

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

// ---- Stop and drain: console control events and a named event.

namespace {

// The drain event, for the console handler (which runs on a thread of the
// system's); null when none is installed.
std::atomic<HANDLE> drainEvent{nullptr};
std::atomic<bool> draining{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_BREAK_EVENT:
      if (draining.exchange(true)) return FALSE;  // the second: the default handler ends the process
      ::SetEvent(drainEvent.load());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this handler returns: wait for the drain to
      // end it, or for the system's time limit.
      draining.store(true);
      ::SetEvent(drainEvent.load());
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // Ctrl+C: the default handler ends the process at once
  }
}

}  // namespace

struct StopRequest::State {
  explicit State(asio::io_context& context) : event(context) {}
  asio::windows::object_handle event;
  bool installed = false;
};

StopRequest::StopRequest(asio::io_context& context) : state_(std::make_unique<State>(context)) {}

StopRequest::~StopRequest() {
  if (!state_->installed) return;
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  drainEvent.store(nullptr);
}

std::error_code StopRequest::watch(std::function<void()> onDrain) {
  const std::wstring name = drainEventName(::GetCurrentProcessId());
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (event == nullptr) return {static_cast<int>(::GetLastError()), std::system_category()};
  std::error_code error;
  state_->event.assign(event, error);  // the object_handle closes it from now on
  if (error) {
    ::CloseHandle(event);
    return error;
  }
  drainEvent.store(event);
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    // Not fatal for the event: a service manager can still drain.
    error = {static_cast<int>(::GetLastError()), std::system_category()};
  }
  state_->installed = true;
  state_->event.async_wait([handler = std::move(onDrain)](std::error_code waitError) {
    if (waitError) return;
    draining.store(true);
    handler();
  });
  return error;
}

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

// ---- Socket activation: none on Windows.

std::error_code passedSockets(std::vector<int>*) { return {}; }

std::error_code listeningProtocol(int, asio::ip::tcp*) { return std::make_error_code(std::errc::not_a_socket); }

// ---- Socket options

std::error_code setAddressReuse(Acceptor& listener) {
  BOOL on = TRUE;
  if (::setsockopt(listener.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

std::error_code setKeepAliveTiming(Acceptor& listener, std::chrono::seconds idle, std::chrono::seconds interval) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(listener.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                 nullptr, nullptr) != 0)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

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

}  // namespace dhgreet::port
