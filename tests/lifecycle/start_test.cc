// The process's first moments: a SIGTERM at any moment of the start drains
// (before the listeners, a drain of nothing: status 0), never kills; and a
// standard descriptor that was closed gets the null device, so that the
// descriptors the server opens (its loops' rings or eventfds, listeners,
// connections) cannot take its number and have the log written into them.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/seal.h"
#include "lifecycle.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Whether SIGTERM is in the mask named `field` ("SigBlk", "SigCgt") of
// process `pid`'s main thread; nullopt once the process is gone.
std::optional<bool> sigtermIn(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return (mask >> (SIGTERM - 1) & 1) != 0;
  }
  return std::nullopt;
}

TEST(Start, ASigtermAtAnyMomentOfTheStartDrainsToStatusZero) {
  DHGREET_SKIP_IF_FOREIGN("reads the signal masks in /proc");
  std::random_device seed;
  const unsigned seedValue = seed();
  std::mt19937 random(seedValue);
  std::uniform_int_distribution<int> delayUs(0, 50000);
  SCOPED_TRACE("seed " + std::to_string(seedValue));
  int beforeHandling = 0, starts = 50;
  for (int i = 0; i < starts; ++i) {
    Process server(DHGREETD_PATH, {"-addr=127.0.0.1:0"});
    // From main's first line SIGTERM is held back, then caught: wait for
    // that moment (the dynamic loader runs before it), then a while more.
    const auto until = Clock::now() + 5s;
    while (!sigtermIn(server.pid(), "SigBlk").value_or(true) && !sigtermIn(server.pid(), "SigCgt").value_or(true) &&
           Clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
    const int delay = i < 5 ? 0 : delayUs(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    beforeHandling += !sigtermIn(server.pid(), "SigCgt").value_or(true);
    ::kill(server.pid(), SIGTERM);
    const std::optional<int> status = server.waitExit(10s);
    EXPECT_EQ(status, 0) << "SIGTERM " << delay << " us into the start; killed by signal " << server.killedBy();
    EXPECT_EQ(server.err(), "");
  }
  std::printf("%d starts, SIGTERM up to 50 ms into each: %d of them before its handling was installed\n", starts,
              beforeHandling);
}

// The file that descriptor `fd` of process `pid` is open on.
std::string openOn(pid_t pid, int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

TEST(Start, AClosedStandardDescriptorGetsTheNullDevice) {
  DHGREET_SKIP_IF_FOREIGN("reads the descriptors in /proc");
  struct Case {
    const char* closes;  // the shell's redirections
    std::vector<int> descriptors;
  };
  const Case cases[] = {
      {"2>&-", {2}},
      {"1>&-", {1}},
      {"0<&-", {0}},
      {"0<&- 1>&- 2>&-", {0, 1, 2}},
  };
  for (const bool epoll : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.closes) + (epoll ? " on epoll" : ""));
      if (epoll) ::setenv("DHGREET_TEST_EPOLL", "1", 1);
      const unsigned short port = freePort();
      // Verbose: a log written into a connection would hand it secrets.
      Process server("/bin/sh", {"-c", "exec '" + std::string(DHGREETD_PATH) + "' -verbose -addr=127.0.0.1:" +
                                           std::to_string(port) + " " + c.closes});
      ::unsetenv("DHGREET_TEST_EPOLL");
      ASSERT_TRUE(awaitListener(server, port));
      for (int fd : c.descriptors) EXPECT_EQ(openOn(server.pid(), fd), "/dev/null") << "descriptor " << fd;
      const Exchange exchange = exchangeWith(port);
      EXPECT_EQ(exchange.reply.size(), 144u);
      EXPECT_EQ(Bytes(exchange.plain.begin(), exchange.plain.begin() + 16), Bytes(greeting.begin(), greeting.begin() + 16));
      requestDrain(server, port);
      EXPECT_EQ(server.waitExit(10s), 0);
    }
  }
}

}  // namespace
}  // namespace dhgreet::testing
