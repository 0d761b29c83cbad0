// dhgreetd's event loops run on io_uring where the kernel allows it (dhgreetd
// becomes its sibling dhgreetd-io_uring, the same process), and on epoll
// where it refuses (ENOSYS, EPERM), the tests' switch asks for it, or the
// sibling cannot be started; with a silent start and the same service
// either way, socket activation included.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/seal.h"
#include "harness.h"
#include "lifecycle.h"
#include "server/backend.h"

namespace dhgreet::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the process's descriptors say of its event loops.
struct Loops {
  int rings = 0;   // io_uring instances
  int epolls = 0;  // epoll instances
  // The rings whose submission queue has other than the entries that the
  // start-up probe asks for (server/backend.h).
  int otherSizes = 0;
};

// The entries of the submission queue of ring `fd` of process `pid`, from
// its SqMask in /proc (0 when the kernel does not show it).
unsigned long ringEntries(pid_t pid, const std::string& fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);)
    if (line.rfind("SqMask:", 0) == 0) return std::stoul(line.substr(7), nullptr, 0) + 1;
  return 0;
}

Loops loopsOf(pid_t pid) {
  Loops loops;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target == "anon_inode:[io_uring]") {
      ++loops.rings;
      const unsigned long entries = ringEntries(pid, entry.path().filename().string());
      if (entries != 0 && entries != ioUringEntries) ++loops.otherSizes;
    }
    if (target == "anon_inode:[eventpoll]") ++loops.epolls;
  }
  return loops;
}

// The program that process `pid` runs now.
std::string programOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Whether this kernel lets a process set up io_uring at all, read apart
// from the server's own probe.
bool kernelHasIoUring() {
  std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
  int value = 0;
  if (!(disabled >> value)) return true;  // a kernel before the switch
  return value == 0;
}

// The dhgreet_build_info line of a scrape.
std::string buildInfo(const std::string& metrics) {
  const std::size_t at = metrics.find("\ndhgreet_build_info{");
  if (at == std::string::npos) return "";
  return metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
}

// Checks the server that `server` started, listening on `port`: the program
// serving (the sibling on io_uring, else `epollProgram`), its loops, a
// silent start, an exchange, the backend that the metrics on
// `metricsPort` (0: none) name, and the drain to status 0.
void checkServes(Process& server, unsigned short port, bool onIoUring, const std::string& epollProgram,
                 unsigned short metricsPort = 0) {
  ASSERT_TRUE(awaitListener(server, port));
  const Loops loops = loopsOf(server.pid());
  if (onIoUring) {
    EXPECT_EQ(programOf(server.pid()), DHGREETD_IO_URING_PATH);
    EXPECT_GT(loops.rings, 0);
    // The loops wait on rings; an epoll set is a loop's wait on the
    // listener, the first loop's alone (once it has started) while idle.
    EXPECT_LE(loops.epolls, 1);
    EXPECT_EQ(loops.otherSizes, 0) << "the probe asks for rings of " << ioUringEntries << " entries";
  } else {
    EXPECT_EQ(programOf(server.pid()), epollProgram);
    EXPECT_EQ(loops.rings, 0);
    EXPECT_GT(loops.epolls, 0);
  }
  if (metricsPort != 0) {
    const std::string info = buildInfo(scrapeMetrics(metricsPort));
    EXPECT_NE(info.find(onIoUring ? "backend=\"io_uring\"" : "backend=\"epoll\""), std::string::npos)
        << info << (server.pump(500ms), server.err());
    // The build's version, as the package and the man pages carry it.
    EXPECT_NE(info.find("version=\"" DHGREET_TEST_VERSION "\""), std::string::npos) << info;
  }
  server.pump(100ms);
  EXPECT_EQ(server.err(), "");  // a normal start is silent
  const Exchange exchange = exchangeWith(port);
  EXPECT_EQ(exchange.reply.size(), 144u);
  EXPECT_EQ(Bytes(exchange.plain.begin(), exchange.plain.begin() + 16), Bytes(greeting.begin(), greeting.begin() + 16));
  requestDrain(server, port);
  EXPECT_EQ(server.waitExit(10s), 0);
  EXPECT_NE(server.err().find("B: "), std::string::npos);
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
    const unsigned short metricsPort = DHGREET_TEST_METRICS ? freePort() : 0;
    if (c.switchToEpoll) ::setenv("DHGREET_TEST_EPOLL", "1", 1);
    if (metricsPort != 0) ::setenv("DHGREETD_METRICS", ("127.0.0.1:" + std::to_string(metricsPort)).c_str(), 1);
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
    ::unsetenv("DHGREETD_METRICS");
    ASSERT_NE(port, 0) << (server ? server->err() : "");
    checkServes(*server, port, c.onIoUring && kernelHasIoUring(), DHGREETD_PATH, metricsPort);
  }
}

// dhgreetd started by a service manager on a passed socket (LISTEN_FDS,
// LISTEN_PID naming its process): the sibling it becomes is that process
// still, so it takes the socket as its own and serves it.
TEST(Backend, TheSiblingServesAPassedSocket) {
  if (foreignServer()) GTEST_SKIP() << "the backend is this server's own";
  if (!kernelHasIoUring()) GTEST_SKIP() << "io_uring is disabled on this kernel";
  HeldSocket socket;
  TemporaryFile log("log");
  // -addr names an address that cannot be opened: the passed socket is used.
  ActivatedServer server(socket, log.path(), {"-addr", "192.0.2.1:1"});
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (programOf(server.pid()) != DHGREETD_IO_URING_PATH && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(programOf(server.pid()), DHGREETD_IO_URING_PATH);
  for (int i = 0; i < 2; ++i) {
    const Exchange exchange = exchangeWith(socket.port());
    ASSERT_EQ(exchange.reply.size(), 144u);
  }
  EXPECT_GT(loopsOf(server.pid()).rings, 0);
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(10s), 0);
  const std::vector<std::string> messages = logMessages(log.path());
  ASSERT_EQ(messages.size(), 2u);
  for (const std::string& message : messages) EXPECT_EQ(message.rfind("B: ", 0), 0u) << message;
}

// A folder of its own for copies of the programs, removed with everything
// in it when the test ends.
class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::path(::testing::TempDir()) / ("dhgreet-backend-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// dhgreetd installed as prefix/bin/dhgreetd looks for its sibling beside
// itself, then at prefix/lib/dhgreet/dhgreetd-io_uring; where neither can be
// started it serves on epoll.
TEST(Backend, TheSiblingIsFoundBesideOrInstalledElseEpoll) {
  if (foreignServer()) GTEST_SKIP() << "the backend is this server's own";
  enum class Sibling { none, program, notExecutable, notAProgram };
  struct Case {
    const char* name;
    Sibling beside, installed;  // at prefix/bin/ and prefix/lib/dhgreet/
    bool onIoUring;             // expected where the kernel has io_uring
  };
  const Case cases[] = {
      {"no sibling", Sibling::none, Sibling::none, false},
      {"the sibling installed", Sibling::none, Sibling::program, true},
      {"a sibling without the right to run, then none", Sibling::notExecutable, Sibling::none, false},
      {"a sibling that is no program, then none", Sibling::none, Sibling::notAProgram, false},
      {"a sibling that is no program, then the installed one", Sibling::notAProgram, Sibling::program, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder prefix;
    const fs::path bin = prefix.path() / "bin", lib = prefix.path() / "lib" / "dhgreet";
    fs::create_directories(bin);
    fs::create_directories(lib);
    fs::copy_file(DHGREETD_PATH, bin / "dhgreetd");
    auto place = [](Sibling sibling, const fs::path& at) {
      switch (sibling) {
        case Sibling::none:
          break;
        case Sibling::program:
          fs::copy_file(DHGREETD_IO_URING_PATH, at);
          break;
        case Sibling::notExecutable:
          fs::copy_file(DHGREETD_IO_URING_PATH, at);
          fs::permissions(at, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
          break;
        case Sibling::notAProgram:
          std::ofstream(at) << "not a program\n";
          fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
          break;
      }
    };
    place(c.beside, bin / "dhgreetd-io_uring");
    place(c.installed, lib / "dhgreetd-io_uring");
    const unsigned short port = freePort();
    Process server((bin / "dhgreetd").string(), {"-addr", "127.0.0.1:" + std::to_string(port)});
    const bool onIoUring = c.onIoUring && kernelHasIoUring();
    ASSERT_TRUE(awaitListener(server, port));
    if (onIoUring) {
      EXPECT_EQ(programOf(server.pid()), fs::canonical(lib / "dhgreetd-io_uring").string());
      EXPECT_GT(loopsOf(server.pid()).rings, 0);
    } else {
      EXPECT_EQ(programOf(server.pid()), fs::canonical(bin / "dhgreetd").string());
      EXPECT_GT(loopsOf(server.pid()).epolls, 0);
      EXPECT_EQ(loopsOf(server.pid()).rings, 0);
    }
    server.pump(100ms);
    EXPECT_EQ(server.err(), "");
    EXPECT_EQ(exchangeWith(port).reply.size(), 144u);
    requestDrain(server, port);
    EXPECT_EQ(server.waitExit(10s), 0);
  }
}

// The sibling started where io_uring cannot be set up after all (the probe
// passed, then the kernel refused the loops' rings) ends its start with the
// reason and status 1, rather than abort on an uncaught exception.
TEST(Backend, TheSiblingWithoutRingsEndsItsStartWithTheReason) {
  if (foreignServer()) GTEST_SKIP() << "the backend is this server's own";
  const unsigned short port = freePort();
  const ProgramRun run = runProgram(DHGREET_REFUSE_IO_URING,
                                    {"ENOMEM", DHGREETD_IO_URING_PATH, "-addr", "127.0.0.1:" + std::to_string(port)}, 10s);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(" Exception:"), std::string::npos) << run.err;
  EXPECT_FALSE(listening(port));
}

}  // namespace
}  // namespace dhgreet::testing
