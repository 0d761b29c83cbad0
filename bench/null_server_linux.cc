// dhgreet-null-server: the TCP floor that dhgreetd is measured against
// (bench/measure.sh, bench/counts.sh). Not installed.
//
// Per connection it does on the wire what dhgreetd does, without the
// arithmetic: it reads exactly 96 bytes, sends 96 fixed bytes in one send,
// then 48 fixed bytes with MSG_MORE, so that they leave with the end of
// stream of the close that follows, and closes. A peer that sent more than
// the 96 bytes gets dhgreetd's lingering close instead of a reset: shutdown
// of the sending side, then its input read and dropped for at most
// Settings::lingerTimeout or Settings::lingerBytes, then the close.
//
// It is the floor, so it spends as few system calls as the exchange
// allows: accept4 (non-blocking from the accept), epoll_ctl ADD, recv, two
// sends and close per connection, plus a share of epoll_wait and of the
// accept4 that finds the queue empty. One thread and one event loop, as
// dhgreetd is when pinned to one core; no timer per connection, no log.
// With -uring it serves on io_uring instead (bench/null_uring_linux.cc),
// or, where io_uring cannot be used, on epoll after saying why. SIGTERM and
// SIGINT stop it (status 0).
//
//   dhgreet-null-server [-addr 127.0.0.1:8081] [-uring]
//
// At start it prints "dhgreet-null-server: epoll on ADDRESS" (or io_uring)
// on standard error, with the port it bound (-addr 127.0.0.1:0 picks one).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/null_server.h"
#include "util/settings.h"

namespace dhgreet::null_server {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "dhgreet-null-server: %s\n", what.c_str());
  return 1;
}

std::string systemError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Opens a listening socket on "host:port" (numeric host, IPv6 in
// brackets) into *listener, as dhgreetd's listener: address reuse, no
// delay, the largest backlog. Returns an empty string or what went wrong.
std::string listenOn(std::string_view address, Descriptor* listener, std::string* bound) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "bad address \"" + std::string(address) + "\": no port";
  std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); error != 0)
    return "bad address \"" + std::string(address) + "\": " + ::gai_strerror(error);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return systemError("socket");
  }
  Descriptor owned(fd);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // inherited by the accepted sockets
  const int bindResult = ::bind(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (bindResult != 0) return systemError("bind");
  if (::listen(fd, SOMAXCONN) != 0) return systemError("listen");
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return systemError("getsockname");
  char name[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&local), length, name, sizeof name, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "getnameinfo failed";
  *bound = local.ss_family == AF_INET6 ? "[" + std::string(name) + "]:" + service : std::string(name) + ":" + service;
  listener->reset(owned.release());
  return {};
}

// One accepted connection's state, kept in a table indexed by descriptor
// (no allocation per connection once the table has grown).
struct Connection {
  std::uint32_t generation = 0;  // tells a reused descriptor from its predecessor
  std::uint32_t received = 0;    // request bytes read so far
  std::size_t dropped = 0;       // input dropped while lingering
  bool lingering = false;
};

struct Lingering {
  int fd;
  std::uint32_t generation;
  Clock::time_point deadline;
};

class EpollServer {
 public:
  EpollServer(int listener, int signals) : listener_(listener), signals_(signals) {}

  int run() {
    if (epoll_.get() < 0) return fail(systemError("epoll_create1"));
    if (!watch(listener_) || !watch(signals_)) return fail(systemError("epoll_ctl"));
    epoll_event events[256];
    for (;;) {
      const int ready = ::epoll_wait(epoll_.get(), events, 256, lingerWait());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("epoll_wait"));
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == signals_) return 0;
        if (fd == listener_) {
          acceptAll();
        } else if (connections_[fd].lingering) {
          drop(fd);
        } else {
          serve(fd);
        }
      }
      expireLingering();
    }
  }

 private:
  bool watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // Takes every connection waiting; level-triggered, so what a pause
  // leaves comes back at the next wait.
  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory: pause instead of spinning on a
          // listener that stays readable.
          std::fprintf(stderr, "dhgreet-null-server: accept4: %s\n", std::strerror(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(2 * static_cast<std::size_t>(fd) + 1);
      Connection& connection = connections_[fd];
      connection = Connection{connection.generation + 1};
      if (!watch(fd)) ::close(fd);
    }
  }

  // Reads what has come of the request; once all 96 bytes are in, sends
  // the reply and closes, or lingers when the peer sent more.
  void serve(int fd) {
    Connection& connection = connections_[fd];
    const ssize_t n = ::recv(fd, scratch_, sizeof scratch_, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {  // the end of stream before the request, or an error
      ::close(fd);
      return;
    }
    connection.received += static_cast<std::uint32_t>(n);
    if (connection.received < requestBytes) return;
    if (::send(fd, reply.data(), valueBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(valueBytes) ||
        ::send(fd, reply.data() + valueBytes, tailBytes, MSG_NOSIGNAL | MSG_MORE) !=
            static_cast<ssize_t>(tailBytes) ||
        connection.received == requestBytes) {
      ::close(fd);  // with nothing unread, the held bytes leave with the FIN
      return;
    }
    // More than the request came: closing now would send a reset, which
    // can destroy the reply on its way. The shutdown sends the held bytes
    // and the FIN; the input is dropped until the peer closes or the limits.
    ::shutdown(fd, SHUT_WR);
    connection.lingering = true;
    connection.dropped = connection.received - requestBytes;
    lingering_.push_back({fd, connection.generation, Clock::now() + settings_.lingerTimeout});
    if (connection.dropped >= settings_.lingerBytes) finishLingering(fd);
  }

  void drop(int fd) {
    Connection& connection = connections_[fd];
    const ssize_t n = ::recv(fd, scratch_, sizeof scratch_, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) connection.dropped += static_cast<std::size_t>(n);
    if (n <= 0 || connection.dropped >= settings_.lingerBytes) finishLingering(fd);
  }

  void finishLingering(int fd) {
    connections_[fd].lingering = false;
    ::close(fd);
  }

  // Milliseconds to the first lingering deadline, or -1: the clock is read
  // only while some connection lingers.
  int lingerWait() const {
    if (lingering_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(lingering_.front().deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  // All lingering connections have the same timeout, so the queue is in
  // deadline order; entries of connections already closed are skipped.
  void expireLingering() {
    if (lingering_.empty()) return;
    const Clock::time_point now = Clock::now();
    while (!lingering_.empty() && lingering_.front().deadline <= now) {
      const Lingering entry = lingering_.front();
      lingering_.pop_front();
      Connection& connection = connections_[entry.fd];
      if (connection.lingering && connection.generation == entry.generation) finishLingering(entry.fd);
    }
    while (!lingering_.empty()) {  // and those closed before their deadline
      const Lingering& entry = lingering_.front();
      const Connection& connection = connections_[entry.fd];
      if (connection.lingering && connection.generation == entry.generation) break;
      lingering_.pop_front();
    }
  }

  const Settings settings_{};
  const int listener_, signals_;
  Descriptor epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  std::vector<Connection> connections_ = std::vector<Connection>(1024);
  std::deque<Lingering> lingering_;
  std::uint8_t scratch_[4096];  // what is read is never looked at
};

int usage(const char* problem) {
  if (problem) std::fprintf(stderr, "dhgreet-null-server: %s\n", problem);
  std::fprintf(stderr, "usage: dhgreet-null-server [-addr 127.0.0.1:8081] [-uring]\n");
  return problem ? 2 : 0;
}

}  // namespace
}  // namespace dhgreet::null_server

int main(int argc, char** argv) {
  using namespace dhgreet::null_server;
  std::string address = "127.0.0.1:8081";
  bool uring = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-addr" || arg == "--addr") {
      if (++i == argc) return usage("-addr needs a value");
      address = argv[i];
    } else if (arg.starts_with("-addr=") || arg.starts_with("--addr=")) {
      address = std::string(arg.substr(arg.find('=') + 1));
    } else if (arg == "-uring" || arg == "--uring") {
      uring = true;
    } else if (arg == "-h" || arg == "-help" || arg == "--help") {
      return usage(nullptr);
    } else {
      return usage(("unknown argument \"" + std::string(arg) + "\"").c_str());
    }
  }

  // As dhgreetd: as many descriptors as the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The stop signals arrive through a descriptor that the loop watches.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return fail(systemError("sigprocmask"));
  Descriptor signals(::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals.get() < 0) return fail(systemError("signalfd"));

  Descriptor listener;
  std::string bound;
  if (std::string error = listenOn(address, &listener, &bound); !error.empty()) return fail(error);
  if (uring)
    if (std::optional<int> status = serveOnUring(listener.get(), signals.get(), bound)) return *status;
  std::fprintf(stderr, "dhgreet-null-server: epoll on %s\n", bound.c_str());
  return EpollServer(listener.get(), signals.get()).run();
}
