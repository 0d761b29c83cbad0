/*
 * Plays the server's side of a single exchange on loopback, in a thread of its own. The
 * constructor listens before the thread starts, so a client can connect as soon as the object
 * exists. The thread collects A and hands it to the callback, which can use the free functions
 * below to answer correctly, with noise, or with a reset to follow.
 */
#include "fake_server.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dhgreet::testing {

FakeServer::FakeServer(std::function<void(int fd, const Bytes& A)> reply) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0: the kernel picks the port, and this socket holds it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "fake server: cannot listen on loopback: " << std::strerror(errno);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, reply] {
    pollfd pfd{listenFd_, POLLIN, 0};
    // The limit lets the thread end without a client; otherwise the join in the destructor would
    // wait for good.
    if (::poll(&pfd, 1, 10000) != 1) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    Bytes a(96);
    std::size_t got = 0;
    // One recv may bring only part of A. If the client stops early, the rest of `a` stays zero.
    while (got < 96) {
      ssize_t n = ::recv(fd, a.data() + got, 96 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    reply(fd, a);
    ::close(fd);
  });
}

FakeServer::~FakeServer() {
  // Joined before the close, because the thread polls and accepts on listenFd_.
  thread_.join();
  ::close(listenFd_);
}

void sendBytes(int fd, std::size_t count) {
  Bytes bytes(count);
  RAND_bytes(bytes.data(), static_cast<int>(count));
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void sendValidReply(int fd, const Bytes& A) {
  Bytes secret(96), iv(16);
  RAND_bytes(secret.data(), 96);
  RAND_bytes(iv.data(), 16);
  // B = 2^b mod p and s = A^b mod p, the same s a client gets as B^a.
  mpz_class b = decode(secret), B, s;
  mpz_class two = 2;
  mpz_powm(B.get_mpz_t(), two.get_mpz_t(), b.get_mpz_t(), testModulus().get_mpz_t());
  mpz_powm(s.get_mpz_t(), decode(A).get_mpz_t(), b.get_mpz_t(), testModulus().get_mpz_t());
  Bytes reply = encode96(B);
  reply.insert(reply.end(), iv.begin(), iv.end());
  Bytes sealed = cbcEncrypt(keyFor(s), iv, expectedGreeting());
  reply.insert(reply.end(), sealed.begin(), sealed.end());
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void resetAfterSending(int fd) {
  for (int i = 0; i < 1000; ++i) {
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  // A linger time of zero makes close drop unsent data and send a reset, hence the wait above.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace dhgreet::testing
