// The dhgreet client against the real server and against fake ones.
#include "client/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

// Runs the client program as a child process and checks its exit status, standard output and
// standard error. The peer is either a real server, started afresh inside the test, or a fake
// whose callback decides which bytes are sent and how the connection ends. Two of the tests skip
// the client program and talk to the server over raw connections, to check what it sends and that
// it keeps serving. Exit status 0 goes with a greeting or with help, 1 with a session that failed,
// and 2 with arguments that were refused.
TEST(Client, GreetsFromTheRealServer) {
  Server server;
  ProgramRun run = runProgram(clientProgram(), {"-addr", "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "F\xC3\xA9licitations !\n");
  EXPECT_EQ(run.err, "");
}

TEST(Client, VerboseLogsWhatTheServerLogs) {
  Server server({"-verbose"});
  ProgramRun run = runProgram(clientProgram(), {"-verbose", "-addr=127.0.0.1:" + std::to_string(server.port())});
  ASSERT_EQ(run.status, 0) << run.err;
  auto serverLog = server.messages(5);
  ASSERT_EQ(serverLog.size(), 5u);
  std::vector<std::string> clientLog;
  std::istringstream in(run.err);
  // The first 20 characters of each line are a prefix that the server's messages are compared
  // without. A line shorter than that makes substr throw, which fails the test.
  for (std::string line; std::getline(in, line);) clientLog.push_back(line.substr(20));
  ASSERT_EQ(clientLog.size(), 4u) << run.err;
  // The client has no counterpart for serverLog[1], so from here on the server's index runs one
  // ahead of the client's.
  EXPECT_EQ(clientLog[0], serverLog[0]);  // A
  EXPECT_EQ(clientLog[1], serverLog[2]);  // B
  EXPECT_EQ(clientLog[2], serverLog[3]);  // s
  EXPECT_EQ(clientLog[3], serverLog[4]);  // Key
}

TEST(Client, SessionsWithTheSameValueStillDiffer) {
  Server server;
  mpz_class A = 0x1234567890abcdef_mpz;
  // The two exchanges run one after the other, x complete before y starts, with the same A. Any
  // difference between the replies therefore comes from the server.
  Exchange x = exchangeWith(server.port(), A), y = exchangeWith(server.port(), A);
  ASSERT_EQ(x.reply.size(), 144u);
  ASSERT_EQ(y.reply.size(), 144u);
  EXPECT_NE(x.B, y.B);
  EXPECT_NE(x.iv, y.iv);
  EXPECT_NE(x.sealed, y.sealed);
}

TEST(Client, ServerOutlivesAClientThatLeavesAfterB) {
  Server server;
  for (int i = 0; i < 5; ++i) {
    Connection c(server.port());
    c.send(encode96(2));
    EXPECT_EQ(c.read(96).size(), 96u);
    // Only 96 of the reply's 144 bytes have been read when the connection is reset, so the client
    // goes away in the middle of a session.
    c.reset();
  }
  // A full exchange after the five resets shows that the server still answers and still encrypts
  // correctly.
  EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
}

TEST(Client, GreetsFromAFakeThatRepliesAndCloses) {
  FakeServer fake(sendValidReply);
  ProgramRun run = runProgram(clientProgram(), {"-addr", fake.address()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "F\xC3\xA9licitations !\n");
}

TEST(Client, ReportsEachFailure) {
  struct Case {
    const char* name;
    std::function<void(int, const Bytes&)> reply;
    std::string message;
    // Rows that leave this out get a limit far longer than their fake needs. The rows that wait
    // for the limit set 500ms to keep the test short.
    std::string timeout = "10s";
  };
  // Two seconds outlasts the 500ms limit of the rows that use this, so the client's timeout fires
  // before the fake closes the connection.
  auto silence = [](int) { std::this_thread::sleep_for(2s); };
  auto part = [](int fd, const Bytes&) { sendBytes(fd, 100); };
  auto valid = sendValidReply;
  // Sends what `first` sends, then does `then`.
  auto followed = [](auto first, auto then) {
    // Both callables are captured by value because the returned lambda outlives the parameters of
    // followed.
    return [first, then](int fd, const Bytes& A) {
      first(fd, A);
      then(fd);
    };
  };
  const Case cases[] = {
      {"random reply", [](int fd, const Bytes&) { sendBytes(fd, 144); },
       "dhgreet: the greeting did not decrypt: the keys differ\n"},
      {"short reply", part, "dhgreet: the server closed the connection after 100 of 144 bytes\n"},
      {"refused", [](int, const Bytes&) {},
       "dhgreet: the server closed the connection after 0 of 144 bytes (0 bytes usually means it refused the "
       "public value)\n"},
      {"long reply", [](int fd, const Bytes&) { sendBytes(fd, 150); },
       "dhgreet: the server sent more than 144 bytes\n"},
      {"silence", [silence](int fd, const Bytes&) { silence(fd); },
       "dhgreet: no complete reply within 500ms (0 of 144 bytes)\n", "500ms"},
      {"part, then silence", followed(part, silence),
       "dhgreet: no complete reply within 500ms (100 of 144 bytes)\n", "500ms"},
      {"part, then a reset", followed(part, resetAfterSending),
       "dhgreet: reading the reply failed after 100 of 144 bytes: Connection reset by peer\n"},
      // A valid reply is not enough: only the close shows that it has ended.
      {"valid reply, then silence", followed(valid, silence),
       "dhgreet: the server sent the 144-byte reply but did not close the connection within 500ms\n", "500ms"},
      {"valid reply, then a reset", followed(valid, resetAfterSending),
       "dhgreet: the server sent the 144-byte reply but did not close the connection: Connection reset by peer\n"},
  };
  // A client built for another platform describes the system's errors in
  // that platform's words: there only the text before them is compared.
  auto expectMessage = [](const std::string& got, const std::string& want) {
    for (const std::string words : {": Connection reset by peer\n", ": Connection refused\n"}) {
      if (foreignClient() && want.ends_with(words)) {
        const std::size_t kept = want.size() - words.size() + 2;
        EXPECT_EQ(got.substr(0, kept), want.substr(0, kept));
        // At least one character of system text must stand before the final newline. The size test
        // comes first, so back() is not reached on an empty string.
        EXPECT_TRUE(got.size() > kept + 1 && got.back() == '\n') << got;
        return;
      }
    }
    EXPECT_EQ(got, want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What a reset does to bytes received but not yet read is the
    // platform's: a Windows client (under Wine) may see them dropped or the
    // reset as an end of stream. Those cases are checked with this client.
    if (foreignClient() && std::string_view(c.name).ends_with("a reset")) continue;
    FakeServer fake(c.reply);
    ProgramRun run = runProgram(clientProgram(), {"-addr", fake.address(), "-timeout", c.timeout});
    EXPECT_EQ(run.status, 1);
    expectMessage(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  unsigned short nobody = freePort();
  ProgramRun run = runProgram(clientProgram(), {"-addr", "127.0.0.1:" + std::to_string(nobody)});
  EXPECT_EQ(run.status, 1);
  expectMessage(run.err, "dhgreet: cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused\n");
}

TEST(Client, RefusesAPortPast65535RatherThanWrapIt) {
  // With a server on port 40000 the address says 105536, which cut to 16 bits is 40000 again. A
  // client that wrapped would be greeted and exit with 0 instead of 2.
  Server server;
  // The server's port plus 65536 reaches the server if the number wraps.
  const std::string address = "127.0.0.1:" + std::to_string(server.port() + 65536);
  ProgramRun run = runProgram(clientProgram(), {"-addr", address});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "dhgreet: bad address \"" + address + "\": invalid port in address\n");
  EXPECT_EQ(run.out, "");
}

TEST(Client, OptionErrorsLikeTheServer) {
  const std::pair<std::string, std::string> timeouts[] = {
      {"soon", "parse error"},
      {"-1s", "negative duration"},
      {"3", "missing unit in duration (ns, us, ms, s, m or h)"},
  };
  for (const auto& [value, why] : timeouts) {
    SCOPED_TRACE(value);
    // Joining flag and value with "=" keeps "-1s" from standing as an argument of its own, where
    // it would look like a flag.
    ProgramRun run = runProgram(clientProgram(), {"-timeout=" + value});
    EXPECT_EQ(run.status, 2);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the usage text after it open.
    EXPECT_EQ(run.err.rfind("invalid value \"" + value + "\" for flag -timeout: " + why + "\nUsage of ", 0), 0u)
        << run.err;
  }
  // Unlike the server, which ignores them, the client refuses stray arguments.
  for (std::vector<std::string> args : {std::vector<std::string>{"x"}, {"-timeout", "1s", "x", "-verbose"}, {"--", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramRun stray = runProgram(clientProgram(), args);
    EXPECT_EQ(stray.status, 2);
    EXPECT_EQ(stray.err.rfind("unexpected argument \"x\"\nUsage of ", 0), 0u) << stray.err;
    EXPECT_EQ(stray.out, "");
  }
  ProgramRun help = runProgram(clientProgram(), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -timeout duration\n    \ttime limit for connecting and for the whole reply (default 10s)\n"),
            std::string::npos)
      << help.err;
}

}  // namespace
}  // namespace dhgreet::testing
