// dhgreetd's event loops run on io_uring where the kernel allows it, and on
// epoll where it refuses (ENOSYS, EPERM) or the tests' switch asks for it,
// with a silent start and the same service either way.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/seal.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

using namespace std::chrono_literals;

// What the process's descriptors say of its event loops.
struct Loops {
  int rings = 0;   // io_uring instances
  int epolls = 0;  // epoll instances
};

Loops loopsOf(pid_t pid) {
  Loops loops;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target == "anon_inode:[io_uring]") ++loops.rings;
    if (target == "anon_inode:[eventpoll]") ++loops.epolls;
  }
  return loops;
}

// Whether this kernel lets a process set up io_uring at all: the first case
// shows it, by the server it starts.
bool kernelHasIoUring() {
  std::error_code error;
  const std::string disabled = "/proc/sys/kernel/io_uring_disabled";
  if (!std::filesystem::exists(disabled, error)) return true;
  FILE* f = std::fopen(disabled.c_str(), "r");
  int value = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &value) != 1) value = 0;
    std::fclose(f);
  }
  return value == 0;
}

TEST(Backend, IoUringWhereTheKernelAllowsItElseEpollWithASilentStart) {
  if (foreignServer()) GTEST_SKIP() << "the backend is this server's own";
  struct Case {
    const char* name;
    const char* refuse;  // what io_uring_setup fails with, if anything
    bool switchToEpoll;  // DHGREET_TEST_EPOLL
    bool onIoUring;      // expected where the kernel has io_uring
  };
  const Case cases[] = {
      {"io_uring allowed", nullptr, false, true},
      {"io_uring_setup fails with ENOSYS", "ENOSYS", false, false},
      {"io_uring_setup fails with EPERM", "EPERM", false, false},
      {"the tests' switch", nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.switchToEpoll) ::setenv("DHGREET_TEST_EPOLL", "1", 1);
    std::optional<Process> server;
    const unsigned short port = listenOnFreePort(server, [&](unsigned short port) {
      std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port)};
      if (c.refuse != nullptr) {
        args.insert(args.begin(), {c.refuse, serverProgram()});
        server.emplace(DHGREET_REFUSE_IO_URING, args);
      } else {
        server.emplace(serverProgram(), args);
      }
    });
    ::unsetenv("DHGREET_TEST_EPOLL");
    ASSERT_NE(port, 0) << (server ? server->err() : "");
    const Loops loops = loopsOf(server->pid());
    if (c.onIoUring && kernelHasIoUring()) {
      EXPECT_GT(loops.rings, 0);
      EXPECT_EQ(loops.epolls, 0);
    } else {
      EXPECT_EQ(loops.rings, 0);
      EXPECT_GT(loops.epolls, 0);
    }
    server->pump(100ms);
    EXPECT_EQ(server->err(), "");  // a normal start is silent
    const Exchange exchange = exchangeWith(port);
    EXPECT_EQ(exchange.reply.size(), 144u);
    EXPECT_EQ(Bytes(exchange.plain.begin(), exchange.plain.begin() + 16), Bytes(greeting.begin(), greeting.begin() + 16));
    requestDrain(*server, port);
    EXPECT_EQ(server->waitExit(10s), 0);
    EXPECT_NE(server->err().find("B: "), std::string::npos);
  }
}

}  // namespace
}  // namespace dhgreet::testing
