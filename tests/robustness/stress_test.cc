// Load against the real dhgreetd on loopback: many sessions at once, clients
// that stop or vanish at every phase, and whole log lines under -verbose.
// Every loop is bounded in count and time.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "port/port.h"
#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every message a quiet server writes when clients misbehave.
const std::vector<std::string> quietMessages = {
    "B: \\d+", "Read\\(ya\\):  EOF", "Read\\(ya\\):  unexpected EOF", "Read\\(ya\\):  Connection reset by peer",
    "Write\\(B\\): (Broken pipe|Connection reset by peer)", "Broken pipe", "Connection reset by peer"};

// Waits (bounded) until the server holds at least `count` descriptors.
bool waitForDescriptors(const LoggedServer& server, std::size_t count, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (server.openDescriptors() < count && Clock::now() < end) std::this_thread::sleep_for(20ms);
  return server.openDescriptors() >= count;
}

TEST(Stress, TwoThousandConcurrentSessionsAreAllServed) {
  constexpr std::size_t sessions = 2000;
  if (std::size_t limit = port::raiseDescriptorLimit(); limit < sessions + 100)
    GTEST_SKIP() << "the hard limit on descriptors (" << limit << ") is too low for " << sessions << " connections";
  LoggedServer server;
  std::size_t base = server.openDescriptors();
  std::vector<ClientKey> keys;
  for (std::size_t i = 0; i < sessions; ++i) keys.push_back(makeClientKey());

  // All connections open and accepted before any session gets its A, and
  // every A sent before the first session's 30-second deadline. A machine
  // too loaded for that (a sanitizer build, other work) cannot run the
  // test; the server must still serve, though.
  auto start = Clock::now();
  std::vector<std::unique_ptr<Connection>> connections;
  for (std::size_t i = 0; i < sessions; ++i) connections.push_back(std::make_unique<Connection>(server.port(), 30s));
  if (!waitForDescriptors(server, base + sessions, 20s)) {
    const std::size_t open = server.openDescriptors();
    connections.clear();
    EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
    GTEST_SKIP() << "precondition not met on this machine: " << (open > base ? open - base : 0) << " of "
                 << sessions << " connections accepted within 20 s";
  }
  for (std::size_t i = 0; i < sessions; ++i) ASSERT_TRUE(connections[i]->send(keys[i].A)) << i;
  if (double took = std::chrono::duration<double>(Clock::now() - start).count(); took >= 25.0) {
    connections.clear();
    EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
    GTEST_SKIP() << "precondition not met on this machine: connecting and sending took " << std::fixed << std::setprecision(1) << took
                 << " s, too close to the 30-second deadline";
  }

  std::size_t served = 0;
  std::multiset<std::string> sentB;
  for (std::size_t i = 0; i < sessions; ++i) {
    Bytes reply = connections[i]->readAll();
    served += replyDecrypts(keys[i], reply);
    if (reply.size() == 144) sentB.insert("B: " + replyB(reply));
  }
  EXPECT_EQ(served, sessions);
  server.waitForLines("B: ", sessions, 10s);
  std::vector<std::string> lines = server.logLines();
  std::multiset<std::string> loggedB;
  for (const std::string& line : lines) loggedB.insert(line.substr(std::min<std::size_t>(20, line.size())));
  EXPECT_EQ(loggedB, sentB);  // one "B:" line per session and nothing else
  EXPECT_TRUE(server.running());
}

TEST(Stress, ResetsAndClosesAtEveryPhaseLeaveTheServerServing) {
  LoggedServer server;
  enum class Stop { close, reset };
  struct Phase {
    const char* name;
    std::size_t bytesSent;
    std::size_t bytesRead;
  };
  const Phase phases[] = {{"before any byte", 0, 0},
                          {"inside the 96 bytes", 50, 0},
                          {"after the 96 bytes", 96, 0},
                          {"right after B", 96, 96}};
  constexpr int rounds = 15;
  const ClientKey key = makeClientKey();
  int served = 0, attempts = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Phase& phase : phases) {
      for (Stop stop : {Stop::close, Stop::reset}) {
        SCOPED_TRACE(std::string(phase.name) + (stop == Stop::close ? ", close" : ", reset"));
        {
          Connection c(server.port());
          if (phase.bytesSent) c.send(Bytes(key.A.begin(), key.A.begin() + static_cast<std::ptrdiff_t>(phase.bytesSent)));
          if (phase.bytesRead) {
            EXPECT_EQ(c.read(phase.bytesRead).size(), phase.bytesRead);
          }
          if (stop == Stop::reset) c.reset();
        }
        ++attempts;
        served += exchangeWith(server.port()).plain == expectedGreeting();
      }
    }
  }
  EXPECT_EQ(served, attempts);

  // Closes (FIN) before or inside the 96 bytes always read as end of stream.
  server.waitForLines("unexpected EOF", rounds, 5s);
  std::vector<std::string> lines = server.logLines();
  EXPECT_EQ(countContaining(lines, "Read(ya):  EOF"), static_cast<std::size_t>(rounds));
  EXPECT_EQ(countContaining(lines, "Read(ya):  unexpected EOF"), static_cast<std::size_t>(rounds));
  // Every follow-up exchange, every close after the 96 bytes and every stop
  // after B drew b; a reset after the 96 bytes may beat the read.
  std::size_t drew = countContaining(lines, "B: ");
  EXPECT_GE(drew, static_cast<std::size_t>(attempts + 3 * rounds));
  EXPECT_LE(drew, static_cast<std::size_t>(attempts + 4 * rounds));
  std::string bad;
  EXPECT_TRUE(linesMatch(lines, quietMessages, &bad)) << bad;
  EXPECT_TRUE(server.running());
}

TEST(Stress, ClientsThatVanishWhileTheServerWrites) {
  LoggedServer server;
  constexpr int vanishers = 4, perVanisher = 150, steadyExchanges = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < vanishers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 pick(static_cast<unsigned>(t));
      const ClientKey key = makeClientKey();
      for (int i = 0; i < perVanisher; ++i) {
        Connection c(server.port());
        c.send(key.A);
        // Read a part of the reply (or none) and go away with a reset, so
        // that the server's writes of B, the IV or the greeting fail.
        std::size_t part = std::uniform_int_distribution<std::size_t>(0, 143)(pick);
        if (part > 0) c.read(part);
        c.reset();
      }
    });
  }
  int served = 0;
  for (int i = 0; i < steadyExchanges; ++i) served += exchangeWith(server.port()).plain == expectedGreeting();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, steadyExchanges);
  EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
  std::vector<std::string> lines = server.logLines();
  std::string bad;
  EXPECT_TRUE(linesMatch(lines, quietMessages, &bad)) << bad;
  EXPECT_GE(countContaining(lines, "B: "), static_cast<std::size_t>(steadyExchanges + 1));
  // The lines of writes that met the reset: "Write(B): ..." or the error alone.
  std::size_t failedWrites = 0;
  for (const std::string& line : lines)
    failedWrites += line.size() > 20 && (line.compare(20, 9, "Write(B):") == 0 || line.compare(20, 11, "Broken pipe") == 0 ||
                                         line.compare(20, 24, "Connection reset by peer") == 0);
  std::printf("%d vanishing clients: %zu failed writes logged\n", vanishers * perVanisher, failedWrites);
  EXPECT_GT(failedWrites, 0u);
  EXPECT_TRUE(server.running());
}

TEST(Stress, VerboseLinesOfConcurrentSessionsStayWhole) {
  constexpr std::size_t sessions = 300;
  if (std::size_t limit = port::raiseDescriptorLimit(); limit < sessions + 100)
    GTEST_SKIP() << "the hard limit on descriptors (" << limit << ") is too low for " << sessions << " connections";
  LoggedServer server({"-verbose"});
  std::vector<ClientKey> keys;
  for (std::size_t i = 0; i < sessions; ++i) keys.push_back(makeClientKey());
  std::vector<std::unique_ptr<Connection>> connections;
  for (std::size_t i = 0; i < sessions; ++i) connections.push_back(std::make_unique<Connection>(server.port(), 30s));
  for (std::size_t i = 0; i < sessions; ++i) ASSERT_TRUE(connections[i]->send(keys[i].A));
  std::multiset<std::string> sentA, sentB;
  std::size_t served = 0;
  for (std::size_t i = 0; i < sessions; ++i) {
    Bytes reply = connections[i]->readAll();
    served += replyDecrypts(keys[i], reply);
    sentA.insert(decimal(decode(keys[i].A)));
    sentB.insert(replyB(reply));
  }
  EXPECT_EQ(served, sessions);

  server.waitForLines("Key: ", sessions, 10s);
  std::vector<std::string> lines = server.logLines();
  EXPECT_EQ(lines.size(), 5 * sessions);
  std::string bad;
  EXPECT_TRUE(linesMatch(lines, {"A: [1-9]\\d*", "Secret b \\d+", "B: \\d+", "s: \\d+", "Key: [0-9a-f]{32}"}, &bad))
      << bad;
  std::multiset<std::string> loggedA, loggedB;
  for (const std::string& line : lines) {
    std::string message = line.substr(std::min<std::size_t>(20, line.size()));
    if (message.rfind("A: ", 0) == 0) loggedA.insert(message.substr(3));
    if (message.rfind("B: ", 0) == 0) loggedB.insert(message.substr(3));
  }
  EXPECT_EQ(loggedA, sentA);
  EXPECT_EQ(loggedB, sentB);
  for (const char* label : {"Secret b ", "s: ", "Key: "}) EXPECT_EQ(countContaining(lines, label), sessions) << label;
}

}  // namespace
}  // namespace dhgreet::testing
