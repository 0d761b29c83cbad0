#include "flood.h"

#include <cerrno>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A non-blocking connect under way (or done), or -1.
int startConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void closeWithReset(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Waits for `events` on `fd` until `end`; false on timeout or error.
bool awaitReady(int fd, short events, Clock::time_point end) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One client: connect, A, the reply; the seconds it took, or a negative
// value when it was not greeted within `limit`.
double oneHonest(unsigned short port, std::chrono::milliseconds limit) {
  const ClientKey key = makeClientKey();
  const auto start = Clock::now(), end = start + limit;
  const int fd = startConnect(port);
  if (fd < 0) return -1;
  Bytes reply;
  bool ok = awaitReady(fd, POLLOUT, end);
  int error = 0;
  socklen_t size = sizeof error;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  ok = ok && ::send(fd, key.A.data(), key.A.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(key.A.size());
  while (ok && reply.size() < 144 && awaitReady(fd, POLLIN, end)) {
    std::uint8_t buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.insert(reply.end(), buf, buf + n);
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  closeWithReset(fd);
  const auto took = Clock::now() - start;
  if (!replyDecrypts(key, reply) || took > limit) return -1;
  return std::chrono::duration<double>(took).count();
}

}  // namespace

IdleFlood::IdleFlood(unsigned short port, std::size_t count, std::size_t halfA)
    : port_(port), count_(count), halfA_(halfA), thread_([this] { run(); }) {}

IdleFlood::~IdleFlood() {
  stop_ = true;
  thread_.join();
}

void IdleFlood::run() {
  struct Slot {
    int fd = -1;
    bool connected = false;
  };
  std::vector<Slot> slots(count_);
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return;
  std::vector<std::size_t> toOpen;
  for (std::size_t i = 0; i < count_; ++i) toOpen.push_back(i);
  const Bytes half(48, 0x5a);
  auto openSlot = [&](std::size_t i) {
    Slot& slot = slots[i];
    slot.fd = startConnect(port_);
    slot.connected = false;
    if (slot.fd < 0) return false;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u64 = i;
    ::epoll_ctl(set, EPOLL_CTL_ADD, slot.fd, &event);
    return true;
  };
  auto reopen = [&](std::size_t i) {
    Slot& slot = slots[i];
    if (slot.connected) --open_;
    ::close(slot.fd);  // which takes it out of the set
    ++reopened_;
    if (!openSlot(i)) toOpen.push_back(i);
  };
  std::vector<epoll_event> events(1024);
  while (!stop_.load()) {
    // Those that could not be opened (the flood's own limit, or ports): again.
    std::vector<std::size_t> again;
    again.swap(toOpen);
    for (std::size_t i : again)
      if (!openSlot(i)) toOpen.push_back(i);
    const int n = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), toOpen.empty() ? 20 : 5);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      Slot& slot = slots[i];
      if (!slot.connected) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
            (events[k].events & (EPOLLHUP | EPOLLERR)) != 0) {
          reopen(i);
          continue;
        }
        if ((events[k].events & EPOLLOUT) == 0) continue;
        slot.connected = true;
        ++open_;
        if (i < halfA_) ::send(slot.fd, half.data(), half.size(), MSG_NOSIGNAL);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(set, EPOLL_CTL_MOD, slot.fd, &event);
        if ((events[k].events & (EPOLLIN | EPOLLRDHUP)) == 0) continue;
      }
      // Anything readable on a connection that sends nothing is its end.
      std::uint8_t buf[256];
      const ssize_t got = ::recv(slot.fd, buf, sizeof buf, 0);
      if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
      reopen(i);
    }
  }
  for (Slot& slot : slots)
    if (slot.fd >= 0) closeWithReset(slot.fd);
  ::close(set);
}

Honest honestClients(unsigned short port, std::size_t count, std::size_t concurrent,
                     std::chrono::milliseconds limit) {
  Honest result;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < concurrent; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        const double took = oneHonest(port, limit);
        if (took < 0) continue;
        std::lock_guard lock(mutex);
        ++result.served;
        result.times.push_back(took);
      }
    });
  for (std::thread& t : threads) t.join();
  return result;
}

}  // namespace dhgreet::testing
