// AcceptedSocket writes two flags of Asio's private socket state: that the
// socket is already non-blocking (so Asio makes no ioctl on its first
// operation) and that no other descriptor shares it (so its close needs no
// epoll_ctl). These check what Asio does with each, on the epoll backend
// this program is built on, so that a newer Asio that reads them otherwise
// fails here rather than in a served connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "transport/backend.h"
#include "transport/io.h"

namespace dhgreet {
namespace {

// The descriptors that the epoll instances of this process watch, from
// /proc/self/fdinfo.
std::string watched() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("tfd:", 0) == 0) all += line + "\n";
  }
  return all;
}

bool watches(int fd) {
  const std::string all = watched();
  for (std::size_t at = 0; (at = all.find("tfd:", at)) != std::string::npos; at += 4)
    if (std::stoi(all.substr(at + 4)) == fd) return true;
  return false;
}

class AdoptedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend::readiness) GTEST_SKIP() << "the flags are for a readiness backend";
    listener.open(asio::ip::tcp::v4());
    listener.bind({asio::ip::address_v4::loopback(), 0});
    listener.listen();
    listener.non_blocking(true);
    client.connect(listener.local_endpoint());
    ASSERT_FALSE(accepted.take(listener, asio::ip::tcp::v4()));
  }

  asio::io_context context{1};
  Acceptor listener{context};
  asio::ip::tcp::socket client{context};
  backend::AcceptedSocket accepted{TupleExecutor(context.get_executor())};
};

// Asio trusts the flag: a read on the socket, made blocking behind its
// back, leaves it blocking. Were the flag not read as "non-blocking
// already", Asio would switch the socket to non-blocking mode first.
TEST_F(AdoptedSocket, AsioMakesNoIoctlOnTheFirstRead) {
  const int fd = accepted.native_handle();
  ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "accept4 gives a non-blocking socket";
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  asio::write(client, asio::buffer("x", 1));  // so that the read does not wait
  char byte = 0;
  std::error_code result = asio::error::would_block;
  accepted.async_read_some(asio::buffer(&byte, 1), [&](std::error_code error, std::size_t) { result = error; });
  context.run();
  EXPECT_FALSE(result);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "Asio set the socket non-blocking itself";
}

// Asio takes a socket that may share its file with another descriptor out
// of its epoll set before it closes it; one it is told is the only
// descriptor it leaves to the close. A duplicate kept open here shows
// which: with no epoll_ctl the open file stays in the set.
TEST_F(AdoptedSocket, AsioMakesNoEpollCtlBeforeTheClose) {
  const int fd = accepted.native_handle();
  char byte = 0;
  accepted.async_read_some(asio::buffer(&byte, 1), [](std::error_code, std::size_t) {});
  context.poll();  // registers it
  ASSERT_TRUE(watches(fd)) << watched();
  const int keep = ::dup(fd);
  accepted.close();
  EXPECT_TRUE(watches(fd)) << "Asio took the socket out of its epoll set before closing it\n" << watched();
  ::close(keep);
}

}  // namespace
}  // namespace dhgreet
