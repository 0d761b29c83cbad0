// The platform seam on Linux and other POSIX systems: sockets and signals.
#include "port/net.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(DHGREET_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace dhgreet::port {

// ---- Stop and drain: SIGTERM through a self-pipe into the context.

namespace {

// The pipe's write end, for the signal handler; -1 when none is installed.
std::atomic<int> wakeDescriptor{-1};
std::atomic<bool> terminating{false};

// Internal, with C linkage for sigaction: dhgreetd links this file twice
// (server/backend.h).
extern "C" {
static void onSignal(int number) {
  if (number == SIGTERM && !terminating.exchange(true)) {
    int saved = errno;
    int fd = wakeDescriptor.load();
    char byte = 1;
    [[maybe_unused]] ssize_t written = fd >= 0 ? ::write(fd, &byte, 1) : 0;
    errno = saved;
    return;
  }
  // SIGINT, or SIGTERM again: end now, by the signal itself, so that the
  // parent sees the process killed by it. The handler runs with the signal
  // blocked: put the default action back, raise it, and unblock it, which
  // delivers it before sigprocmask returns. Where the default action
  // ignores it (the init process of a container), end with 128 + the signal.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  ::raise(number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + number);
}
}  // extern "C"

}  // namespace

struct StopRequest::State {
  explicit State(asio::io_context& context) : pipe(context) {}
  asio::posix::stream_descriptor pipe;  // read end; the handler writes to the other
  char byte = 0;
  bool installed = false;
};

StopRequest::StopRequest(asio::io_context& context) : state_(std::make_unique<State>(context)) {}

StopRequest::~StopRequest() {
  if (!state_->installed) return;
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  ::close(wakeDescriptor.exchange(-1));
}

std::error_code StopRequest::watch(std::function<void()> onDrain) {
  int ends[2];
  if (::pipe(ends) != 0) return {errno, std::system_category()};
  for (int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  std::error_code error;
  state_->pipe.assign(ends[0], error);
  if (error) {
    ::close(ends[0]);
    ::close(ends[1]);
    return error;
  }
  wakeDescriptor.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // Whichever way this ends, the signals that holdStopSignals held back
  // come through from here: to the handler, or else to their default action.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    error = {errno, std::system_category()};
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    ::close(wakeDescriptor.exchange(-1));
    ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
    return error;
  }
  state_->installed = true;
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  state_->pipe.async_read_some(asio::buffer(&state_->byte, 1),
                               [handler = std::move(onDrain)](std::error_code error, std::size_t) {
                                 if (!error) handler();
                               });
  return {};
}

// ---- Connections

std::error_code acceptConnection(NativeSocket listener, bool nonBlocking, NativeSocket* connection) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, (nonBlocking ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC);
    if (fd >= 0) {
      *connection = fd;
      return {};
    }
    if (errno == EINTR) continue;
    // A connection that went away while it was queued is not the listener's
    // failure: the next one is taken.
    if (errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return {errno, std::system_category()};
  }
}

void closeConnection(NativeSocket connection) { ::close(connection); }

std::size_t bytesWaiting(NativeSocket connection) {
  int count = 0;
  if (::ioctl(connection, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

#if !defined(__linux__)
// (Linux's is in received_linux.cc, whose kernel header says what
// tcp_info holds beyond the C library's.)
std::size_t bytesReceived(NativeSocket) { return 0; }
#endif

void interruptRead(NativeSocket connection) { ::shutdown(connection, SHUT_RD); }

// ---- A loop's wait for a listener's queue

struct ListenerWait::State {
  explicit State(asio::io_context& context) : set(context) {}
  asio::posix::stream_descriptor set;  // the epoll set, readable while a member is
  int bell = -1;
  // Set after each ring's write, so that a wait reads the bell only when it
  // has rung (a read that finds nothing is a system call per wait): seen
  // set, the write is in; written but not yet seen, the next wait ends at
  // once and sees it.
  std::atomic<bool> rung{false};
};

ListenerWait::ListenerWait(asio::io_context& context) : state_(std::make_unique<State>(context)) {}

ListenerWait::~ListenerWait() { close(); }

std::error_code ListenerWait::open(NativeSocket listener) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return {errno, std::system_category()};
  const int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::error_code error;
  if (bell < 0) error = {errno, std::system_category()};
  // Level-triggered, so that the set stays readable while connections
  // are queued, whoever took the ones before.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (!error && ::epoll_ctl(set, EPOLL_CTL_ADD, listener, &event) != 0) error = {errno, std::system_category()};
  event.data.fd = bell;
  if (!error && ::epoll_ctl(set, EPOLL_CTL_ADD, bell, &event) != 0) error = {errno, std::system_category()};
  if (!error) state_->set.assign(set, error);
  if (error) {
    if (bell >= 0) ::close(bell);
    ::close(set);
    return error;
  }
  state_->bell = bell;
  return {};
}

bool ListenerWait::isOpen() const { return state_->bell >= 0; }

void ListenerWait::close() {
  if (state_->bell < 0) return;
  std::error_code ignored;
  state_->set.close(ignored);
  ::close(state_->bell);
  state_->bell = -1;
}

asio::awaitable<std::error_code> ListenerWait::wait() {
  auto [error] = co_await state_->set.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  if (state_->rung.exchange(false)) {
    std::uint64_t count = 0;
    while (::read(state_->bell, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  co_return error;
}

void ListenerWait::ring() {
  const std::uint64_t one = 1;
  while (::write(state_->bell, &one, sizeof one) < 0 && errno == EINTR) {
  }
  state_->rung.store(true);
}

// ---- Socket activation

std::error_code passedSockets(std::vector<int>* sockets) {
#if defined(DHGREET_HAVE_SYSTEMD)
  int count = ::sd_listen_fds(1);
  if (count < 0) return {-count, std::system_category()};
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) sockets->push_back(fd);
#else
  (void)sockets;
#endif
  return {};
}

std::error_code listeningProtocol(int fd, asio::ip::tcp* protocol) {
  int type = 0, accepting = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
    if (errno != ENOTSOCK) return {errno, std::system_category()};
    return std::make_error_code(std::errc::not_a_socket);
  }
  size = sizeof accepting;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting)
    return std::make_error_code(std::errc::not_a_socket);
  sockaddr_storage address{};
  size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6))
    return std::make_error_code(std::errc::not_a_socket);
  *protocol = address.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  return {};
}

// ---- Socket options

namespace {

std::error_code setOption(NativeSocket listener, int level, int name, int value) {
  if (::setsockopt(listener, level, name, &value, sizeof value) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code setAddressReuse(NativeSocket listener) { return setOption(listener, SOL_SOCKET, SO_REUSEADDR, 1); }

std::error_code setKeepAliveTiming(NativeSocket listener, std::chrono::seconds idle, std::chrono::seconds interval) {
#if defined(TCP_KEEPIDLE)
  const int idleOption = TCP_KEEPIDLE;
#else
  const int idleOption = TCP_KEEPALIVE;  // the BSDs' and macOS's name
#endif
  if (std::error_code error = setOption(listener, IPPROTO_TCP, idleOption, static_cast<int>(idle.count())))
    return error;
  return setOption(listener, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()));
}

}  // namespace dhgreet::port
