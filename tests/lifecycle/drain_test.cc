// SIGTERM drains: no new connections, open sessions finish, status 0.
// SIGINT, or a second SIGTERM, ends the server at once.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "lifecycle.h"

namespace dhgreet::testing {
namespace {

TEST(Drain, OpenSessionsFinishNewConnectionsAreRefusedThenStatusZero) {
  Server server;
  // Two sessions in flight: one has sent nothing yet, one half of A.
  Client silent(server.port()), halfway(server.port());
  const Bytes value = halfway.key.publicValue();
  ASSERT_TRUE(halfway.connection.send(Bytes(value.begin(), value.begin() + 48)));
  ASSERT_TRUE(queueEmptied(server.port()));

  requestDrain(server.process(), server.port());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (listening(server.port()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(listening(server.port()));
  EXPECT_FALSE(server.process().waitExit(200ms)) << "exited with sessions open";

  ASSERT_TRUE(halfway.connection.send(Bytes(value.begin() + 48, value.end())));
  EXPECT_TRUE(halfway.key.greets(halfway.connection.readAll()));
  EXPECT_FALSE(server.process().waitExit(200ms)) << "exited with a session open";
  ASSERT_TRUE(silent.connection.send(silent.key.publicValue()));
  EXPECT_TRUE(silent.key.greets(silent.connection.readAll()));

  EXPECT_EQ(server.process().waitExit(10s), 0);
  // The log holds the two sessions' lines and nothing else.
  std::vector<std::string> log = server.messages();
  ASSERT_EQ(log.size(), 2u) << server.process().err();
  for (const std::string& line : log) EXPECT_EQ(line.rfind("B: ", 0), 0u) << line;
}

TEST(Drain, IdleServerExitsAtOnceWithStatusZero) {
  Server server;
  EXPECT_TRUE(exchangeWith(server.port()).reply.size() == 144);
  requestDrain(server.process(), server.port());
  EXPECT_EQ(server.process().waitExit(10s), 0);
  EXPECT_EQ(server.messages().size(), 1u) << server.process().err();
}

TEST(Drain, SigintOrASecondSigtermKillsTheProcessByThatSignal) {
  if (std::getenv("DHGREET_TEST_DRAIN") != nullptr)
    GTEST_SKIP() << "POSIX signals: a Windows server drains by its event, and Ctrl+C is a console's";
  struct Case {
    std::vector<int> signals;
    int killedBy;
  };
  const Case cases[] = {
      {{SIGINT}, SIGINT},
      {{SIGTERM, SIGTERM}, SIGTERM},
      {{SIGTERM, SIGINT}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.signals));
    Server server;
    Client open(server.port());  // keeps a drain waiting
    ASSERT_TRUE(queueEmptied(server.port()));
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) {
        // The first SIGTERM has been handled once the listener is gone.
        auto end = std::chrono::steady_clock::now() + 10s;
        while (listening(server.port()) && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(5ms);
      }
      ::kill(server.process().pid(), c.signals[i]);
    }
    // Killed, as the parent's wait sees it: no exit status at all.
    EXPECT_EQ(server.process().waitExit(10s), -1);
    EXPECT_EQ(server.process().killedBy(), c.killedBy);
    EXPECT_TRUE(open.connection.closedByPeer());
  }
}

}  // namespace
}  // namespace dhgreet::testing
