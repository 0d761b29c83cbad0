// Restarts on a held listening socket: SIGTERM to the running server and
// its successor started at the same moment, again and again, under load.
// Every handshake the load generator starts must succeed.
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lifecycle.h"

namespace dhgreet::testing {
namespace {

// The servers are replaced as often as the load allows, and the load runs
// until they have been replaced `restarts` times and for `leastLoad` at
// least; then it is stopped with SIGTERM, and its report covers the run
// until then. Neither a fixed time nor a fixed number of handshakes fits
// every build: a replacement takes the successor's start-up and its share
// of sessions, and a sanitized dhgreetd on a loaded machine takes most of a
// second to start (0.7 s to listen under AddressSanitizer at a load
// average of 16 on 8 cores), so that five seconds held only seven
// replacements there; a fixed number of handshakes would end before the
// restarts on a fast path. -d only bounds a run that never gets there.
constexpr int restarts = 10;
constexpr std::size_t sessionsPerServer = 10;  // served by each before it is replaced
constexpr auto leastLoad = 5s;
constexpr const char* loadLimit = "150s";
constexpr std::size_t connections = 8;

std::size_t servedSessions(const std::string& logPath) {
  std::size_t count = 0;
  for (const std::string& message : logMessages(logPath)) count += message.rfind("B: ", 0) == 0;
  return count;
}

// True once process `pid` catches SIGTERM (bit 15 of SigCgt in its
// /proc status): from then on SIGTERM drains it instead of killing it.
bool catchesSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

long long jsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9]+)"))) {
    ADD_FAILURE() << "no " << key << " in " << json;
    return -1;
  }
  return std::stoll(m[1]);
}

TEST(Restart, SuccessorsOnAHeldSocketLoseNoHandshake) {
  HeldSocket held;
  // One log per server: a server is replaced once it has served its share
  // itself (its predecessor's drain keeps logging meanwhile), so that no
  // server is stopped before it is up.
  // The logs outlive the servers, which are killed first if still running.
  std::deque<TemporaryFile> logs;
  std::vector<std::unique_ptr<ActivatedServer>> servers;
  auto start = [&] {
    logs.emplace_back("log" + std::to_string(logs.size()));
    servers.push_back(std::make_unique<ActivatedServer>(held, logs.back().path()));
  };
  auto total = [&](auto count) {
    std::size_t sum = 0;
    for (const TemporaryFile& log : logs) sum += count(log.path());
    return sum;
  };
  start();
  Process bench(DHGREET_BENCH_PATH, {"-addr", "127.0.0.1:" + std::to_string(held.port()), "-verify", "-c",
                                     std::to_string(connections), "-d", loadLimit, "-json"});
  const auto loadStart = std::chrono::steady_clock::now();

  int done = 0;
  std::chrono::duration<double> loaded{};
  for (;; ++done) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (servedSessions(logs.back().path()) < sessionsPerServer && std::chrono::steady_clock::now() < end &&
           !bench.waitExit(0ms))
      bench.pump(5ms);
    if (bench.waitExit(0ms)) break;
    ASSERT_GE(servedSessions(logs.back().path()), sessionsPerServer)
        << "the server after " << done << " restarts serves nothing";
    // The newest server has served its share, so it is up: the load can end.
    loaded = std::chrono::steady_clock::now() - loadStart;
    if (done >= restarts && loaded >= leastLoad) {
      ::kill(bench.pid(), SIGTERM);
      break;
    }
    servers.back()->signal(SIGTERM);
    start();
  }
  ASSERT_EQ(bench.waitExit(120s), 0) << bench.out() << bench.err();
  EXPECT_GE(done, restarts) << "the load ended (after " << loadLimit << ") before the servers were replaced often enough";
  // If the load ended by itself, the last server may have served nothing
  // yet: stop it once it is up.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!catchesSigterm(servers.back()->pid()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  servers.back()->signal(SIGTERM);
  for (std::size_t i = 0; i < servers.size(); ++i) EXPECT_EQ(servers[i]->waitExit(40s), 0) << "server " << i;

  const long long served = jsonNumber(bench.out(), "handshakes");
  long long failed = 0;
  for (const char* kind : {"connect_error", "closed_early", "timeout", "bad_length", "decrypt_failure", "random_failure"})
    failed += jsonNumber(bench.out(), kind);
  std::printf("restarts: %d in %.1f s of load, handshakes: %lld, failures: %lld\n", done, loaded.count(), served, failed);
  RecordProperty("restarts", done);
  RecordProperty("handshakes", static_cast<int>(served));
  RecordProperty("failures", static_cast<int>(failed));
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  // Every handshake the load generator completed was served and logged; the
  // servers also served the at most `connections` that were in flight when
  // the load ended, which it leaves uncounted. Nothing else was
  // logged: no failed read, no exception.
  const std::size_t logged = total(servedSessions);
  EXPECT_GE(logged, static_cast<std::size_t>(served));
  EXPECT_LE(logged, static_cast<std::size_t>(served) + connections);
  EXPECT_EQ(total([](const std::string& log) { return logMessages(log).size(); }), logged);
}

}  // namespace
}  // namespace dhgreet::testing
