// The lingering close: a client that sent more than its 96 bytes gets the
// whole reply and a clean end of stream, not a reset.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lifecycle.h"

namespace dhgreet::testing {
namespace {

// A plain blocking loopback socket, so that the test sees how the stream
// ended: a clean end (recv returns 0) or a reset (ECONNRESET).
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  ~RawClient() { ::close(fd_); }

  // Everything in one send call, so that it is all in before the reply.
  bool send(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  Bytes read(std::size_t count) {
    Bytes out(count);
    std::size_t got = 0;
    for (ssize_t n; got < count && (n = ::recv(fd_, out.data() + got, count - got, 0)) > 0;) got += n;
    out.resize(got);
    return out;
  }
  // After the reply: "end of stream", "more bytes" or the error.
  std::string end() {
    std::uint8_t byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 ? "end of stream" : n > 0 ? "more bytes" : std::strerror(errno);
  }

 private:
  int fd_;
};

TEST(Linger, ExtraInputGetsTheReplyThenACleanEndOfStream) {
  Server server;
  for (std::size_t extra : {0u, 1u, 1000u, 60000u}) {
    SCOPED_TRACE(extra);
    RawClient client(server.port());
    ClientKey key;
    Bytes message = key.publicValue();
    message.resize(96 + extra, 0xAB);
    ASSERT_TRUE(client.send(message));
    EXPECT_TRUE(key.greets(client.read(144)));  // from the first 96 bytes alone
    EXPECT_EQ(client.end(), "end of stream");
  }
  EXPECT_EQ(server.messages(4).size(), 4u);
}

// A client that sends too much and then neither reads nor closes holds its
// session only as long as the lingering lasts: the drain still ends.
TEST(Linger, IsBoundedSoADrainEnds) {
  Server server;
  RawClient client(server.port());
  ClientKey key;
  Bytes message = key.publicValue();
  message.resize(96 + 100, 0);
  ASSERT_TRUE(client.send(message));
  ASSERT_TRUE(key.greets(client.read(144)));
  ::kill(server.process().pid(), SIGTERM);
  EXPECT_EQ(server.process().waitExit(15s), 0);
}

}  // namespace
}  // namespace dhgreet::testing
