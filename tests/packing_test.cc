// Connections are packed onto as few event loops as keep up with them:
// under a light load the first loop serves every connection and the others
// sleep, an idle server's loops cost nothing, and a load that one loop
// cannot carry spreads over more. Read from the CPU time of each of the
// server's threads (the loops after the first are named dhgreetd-loopN).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace dhgreet::testing {
namespace {

using namespace std::chrono_literals;

// CPU time of each event loop, in clock ticks: [0] the main thread's (the
// first loop), [n] dhgreetd-loopN's.
std::map<int, long> loopTicks(pid_t pid) {
  std::map<int, long> ticks;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    int loop = -1;
    if (entry.path().filename() == std::to_string(pid)) {
      loop = 0;
    } else if (comm.rfind("dhgreetd-loop", 0) == 0) {
      loop = std::stoi(comm.substr(13));
    } else {
      continue;
    }
    std::ifstream statFile(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after
    // the name.
    ticks[loop] = std::stol(field.at(11)) + std::stol(field.at(12));
  }
  return ticks;
}

// The first `count` processors this process may run on, as taskset takes
// them; empty when it has fewer.
std::string cpuList(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string list;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (taken++ > 0 ? "," : "") + std::to_string(cpu);
  }
  return taken == count ? list : "";
}

class Packing : public ::testing::Test {
 protected:
  void SetUp() override {
    DHGREET_SKIP_IF_FOREIGN("reads the server's threads from /proc");
    const std::string cpus = cpuList(loops);
    if (cpus.empty()) GTEST_SKIP() << "fewer than " << loops << " processors";
    port = freePort();
    server.emplace("/usr/bin/taskset",
                   std::vector<std::string>{"-c", cpus, serverProgram(), "-addr", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(awaitListener(*server, port));
    // The loops' threads are named as they start.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (loopTicks(server->pid()).size() < loops && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(loopTicks(server->pid()).size(), loops);
  }
  void TearDown() override {
    if (!server) return;
    requestDrain(*server, port);
    EXPECT_EQ(server->waitExit(20s), 0);
  }

  static constexpr std::size_t loops = 4;
  unsigned short port = 0;
  std::optional<Process> server;
};

TEST_F(Packing, AnIdleServerAndALightLoadLeaveEveryLoopButTheFirstAsleep) {
  const std::map<int, long> before = loopTicks(server->pid());
  std::this_thread::sleep_for(1s);
  std::map<int, long> idle = loopTicks(server->pid());
  for (const auto& [loop, ticks] : idle) {
    SCOPED_TRACE("idle, loop " + std::to_string(loop));
    EXPECT_LE(ticks - before.at(loop), 1);  // 10 ms at most in a second, where nothing was asked
  }
  // One client at a time, with a pause after each (a light load even for a
  // sanitized server, whose handshakes take ten times the CPU): the first
  // loop keeps up, and serves them all. Counted after a few: a loop's first
  // session sets up its thread's state, which under a sanitizer takes long
  // enough to pass one connection on.
  auto lightLoad = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(exchangeWith(port).reply.size(), 144u);
      std::this_thread::sleep_for(20ms);
    }
  };
  lightLoad(10);
  const std::map<int, long> warm = loopTicks(server->pid());
  // A tick is 10 ms of CPU, and 50 handshakes on a fast path may cost less:
  // more rounds, up to 200 handshakes, until the first loop's time shows.
  std::map<int, long> served;
  for (int round = 0; round < 4; ++round) {
    lightLoad(50);
    served = loopTicks(server->pid());
    if (served.at(0) > warm.at(0)) break;
  }
  for (const auto& [loop, ticks] : served) {
    SCOPED_TRACE("light load, loop " + std::to_string(loop));
    if (loop == 0) {
      EXPECT_GT(ticks, warm.at(loop));
    } else {
      EXPECT_LE(ticks - warm.at(loop), 1);
    }
  }
}

// More than one loop can carry: where clients come back as their sessions
// end, a listener handed from loop to loop leaves the backlog behind and
// keeps about two loops at work, however many there are; with the loops
// that join the holder, every loop takes the queue.
TEST_F(Packing, ALoadThatOneLoopCannotCarrySpreadsOverEveryLoop) {
  const std::map<int, long> before = loopTicks(server->pid());
  const ProgramRun run = runProgram(DHGREET_BENCH_PATH, {"-addr", "127.0.0.1:" + std::to_string(port), "-c", "64",
                                                         "-spin", "-threads", "2", "-d", "3s"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::map<int, long> after = loopTicks(server->pid());
  int working = 0;
  for (const auto& [loop, ticks] : after) working += ticks - before.at(loop) >= 10;  // 100 ms of 3 s
  EXPECT_GE(working, 3) << run.out;
}

// A drain in the middle of that load: the loops that joined leave, the
// holder drains the queue, and the server ends promptly with status 0.
// Every line of its log is a session's B (or the count of those the test
// could not read in time): nothing failed on the server's side, as when a
// wait ended by cancelling it on io_uring made sessions fail with stray
// results.
TEST_F(Packing, ADrainUnderASpreadLoadEndsEverySessionCleanly) {
  std::optional<ProgramRun> run;
  std::thread load([&] {
    run = runProgram(DHGREET_BENCH_PATH, {"-addr", "127.0.0.1:" + std::to_string(port), "-c", "64", "-spin",
                                          "-threads", "2", "-d", "3s"});
  });
  for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;)
    server->pump(10ms);
  requestDrain(*server, port);
  const std::optional<int> status = server->waitExit(20s);
  load.join();
  EXPECT_EQ(status, 0);
  std::istringstream log(server->err());
  int sessions = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" B: ") != std::string::npos) {
      ++sessions;
      continue;
    }
    // This reader cannot keep up with every session's line; the server
    // drops what does not fit, and says so.
    if (line.find(" Log: ") != std::string::npos && line.find(" lines dropped") != std::string::npos) continue;
    ADD_FAILURE() << line;
  }
  EXPECT_GT(sessions, 1000);
  server.reset();  // drained already
}

}  // namespace
}  // namespace dhgreet::testing
