// The platform seam on Windows (64-bit, Winsock 2 through Asio): sockets and
// console events.
//
// Asio's headers come first: they include winsock2.h before windows.h.
#include "port/net.h"

#include <asio/error.hpp>

#include <atomic>

#include <asio/windows/object_handle.hpp>

#include <windows.h>
#include <mstcpip.h>

#include "port/port.h"

namespace dhgreet::port {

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

// ---- Connections

std::error_code acceptConnection(NativeSocket listener, bool nonBlocking, NativeSocket* connection) {
  for (;;) {
    const SOCKET socket = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (socket == INVALID_SOCKET) {
      const int error = ::WSAGetLastError();
      if (error == WSAECONNRESET || error == WSAEINTR) continue;
      if (error == WSAEWOULDBLOCK) return asio::error::would_block;
      return {error, asio::error::get_system_category()};
    }
    u_long mode = 1;
    if (nonBlocking && ::ioctlsocket(socket, FIONBIO, &mode) != 0) {
      const int error = ::WSAGetLastError();
      ::closesocket(socket);
      return {error, asio::error::get_system_category()};
    }
    *connection = socket;
    return {};
  }
}

void closeConnection(NativeSocket connection) { ::closesocket(static_cast<SOCKET>(connection)); }

std::size_t bytesWaiting(NativeSocket connection) {
  u_long count = 0;
  if (::ioctlsocket(connection, FIONREAD, &count) != 0) return 0;
  return count;
}

std::size_t bytesReceived(NativeSocket) { return 0; }

void interruptRead(NativeSocket connection) {
  // Reads issued later fail; the one already waiting in the completion
  // port is cancelled.
  const SOCKET socket = connection;
  ::shutdown(socket, SD_RECEIVE);
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

// ---- A loop's wait for a listener's queue: not used here (the accepts go
// through the completion port).

struct ListenerWait::State {};

ListenerWait::ListenerWait(asio::io_context&) : state_(std::make_unique<State>()) {}
ListenerWait::~ListenerWait() = default;
std::error_code ListenerWait::open(NativeSocket) { return std::make_error_code(std::errc::operation_not_supported); }
bool ListenerWait::isOpen() const { return false; }
void ListenerWait::close() {}
asio::awaitable<std::error_code> ListenerWait::wait() {
  co_return std::make_error_code(std::errc::operation_not_supported);
}
void ListenerWait::ring() {}

// ---- Socket activation: none on Windows.

std::error_code passedSockets(std::vector<int>*) { return {}; }

std::error_code listeningProtocol(int, asio::ip::tcp*) { return std::make_error_code(std::errc::not_a_socket); }

// ---- Socket options

std::error_code setAddressReuse(NativeSocket listener) {
  BOOL on = TRUE;
  if (::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

std::error_code setKeepAliveTiming(NativeSocket listener, std::chrono::seconds idle, std::chrono::seconds interval) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(listener, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                 nullptr, nullptr) != 0)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

}  // namespace dhgreet::port
