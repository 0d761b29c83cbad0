// The real dhgreetd with its standard error on a pipe that nobody reads, as
// a stalled journald or a paused `kubectl logs` would leave it: sessions,
// accepts and SIGTERM go on, the log keeps what its buffer holds and counts
// what it drops, and the lines are whole once reading resumes.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// `count` clients from four threads, 3 s each; how many were greeted.
std::size_t greetedClients(unsigned short port, std::size_t count) {
  std::atomic<std::size_t> greeted{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, share = count / 4 + (t < count % 4)] {
      for (std::size_t i = 0; i < share; ++i) {
        ClientKey key = makeClientKey();
        Connection c(port, 3s);
        if (c.send(key.A) && replyDecrypts(key, c.readAll())) ++greeted;
      }
    });
  for (std::thread& t : threads) t.join();
  return greeted.load();
}

// Reads the server's standard error until it has been quiet for 500 ms.
std::vector<std::string> readLog(Process& process) {
  std::size_t size = process.err().size();
  for (auto quietSince = Clock::now(); Clock::now() - quietSince < 500ms;) {
    process.pump(50ms);
    if (process.err().size() != size) size = process.err().size(), quietSince = Clock::now();
  }
  std::vector<std::string> lines;
  std::istringstream in(process.err());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!process.err().empty() && process.err().back() != '\n') ADD_FAILURE() << "the log ends within a line";
  return lines;
}

TEST(StalledLogReader, SessionsAndSigtermGoOnAndTheLogCountsWhatItDrops) {
  struct Case {
    bool verbose;
    std::size_t sessions;
  };
  // Plain, 600 sessions are 150 KB of log: more than the pipe holds, less
  // than the buffer. Verbose, a session logs some 1,080 bytes: 6,000 are
  // 6.5 MB, well over both (4,000, 4.3 MB, were within a few lines of
  // fitting the 4 MiB buffer and the pipe, and sometimes did).
  const Case cases[] = {{false, 600}, {true, 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbose ? "verbose" : "plain");
    Server server(c.verbose ? std::vector<std::string>{"-verbose"} : std::vector<std::string>{});
    const std::size_t greeted = greetedClients(server.port(), c.sessions);
    std::printf("log unread, %s: %zu of %zu sessions greeted\n", c.verbose ? "verbose" : "plain", greeted,
                c.sessions);
    EXPECT_GE(greeted, c.sessions * 95 / 100);

    // Reading again: every line whole, and every greeted session accounted
    // for by its B: line or among the lines reported dropped.
    std::vector<std::string> lines = readLog(server.process());
    static const std::regex line(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (B: \d+|A: \d+|Secret b \d+|s: \d+|Key: [0-9a-f]{32}|Log: (\d+) lines? dropped)$)");
    std::size_t bLines = 0, dropped = 0;
    for (const std::string& text : lines) {
      std::smatch m;
      if (!std::regex_match(text, m, line)) {
        ADD_FAILURE() << "not a whole line: " << text.substr(0, 200);
        break;
      }
      bLines += text.find(" B: ") != std::string::npos;
      if (m[2].matched) dropped += std::stoul(m[2]);
    }
    std::printf("  %zu B: lines, %zu lines reported dropped\n", bLines, dropped);
    EXPECT_GE(bLines + dropped, greeted);
    if (c.verbose) {
      EXPECT_GT(dropped, 0u);
    } else {
      EXPECT_EQ(dropped, 0u);
    }

    // Stalled again, with the pipe full: SIGTERM still drains and ends the
    // server, giving up on the log after its limit (2 s).
    EXPECT_GE(greetedClients(server.port(), 400), 380u);
    auto start = Clock::now();
    ::kill(server.process().pid(), SIGTERM);
    EXPECT_EQ(server.process().waitExitUnread(10s), 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  SIGTERM with the log stalled: exited after %.2f s\n", seconds);
    EXPECT_LT(seconds, 5.0);
  }
}

}  // namespace
}  // namespace dhgreet::testing
