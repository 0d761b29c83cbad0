// dhgreet-bench against the real server and against fake ones.
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

TEST(Bench, CountsTheRealServersHandshakes) {
  Server server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // The largest -timeout must mean no limit, not a deadline wrapped into
  // the past.
  ProgramRun text = runProgram(DHGREET_BENCH_PATH, {"-addr", address, "-n", "20", "-c", "4",
                                                    "-timeout", "2562047h47m16s"});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.out.rfind("20 handshakes in ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nfailures: none\n"), std::string::npos) << text.out;

  ProgramRun json = runProgram(DHGREET_BENCH_PATH, {"-addr", address, "-n", "5", "-verify", "-json"});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_EQ(json.out.rfind("{\"handshakes\": 5, ", 0), 0u) << json.out;
  EXPECT_NE(json.out.find(" \"failures\": {\"connect_error\": 0, \"closed_early\": 0, \"timeout\": 0, "
                          "\"bad_length\": 0, \"decrypt_failure\": 0, \"random_failure\": 0},\n"),
            std::string::npos)
      << json.out;
}

TEST(Bench, CountsEachFailureByKind) {
  auto silence = [](int) { std::this_thread::sleep_for(2s); };
  auto followed = [](auto first, auto then) {
    return [first, then](int fd, const Bytes& A) {
      first(fd, A);
      then(fd);
    };
  };
  struct Case {
    const char* name;
    std::function<void(int, const Bytes&)> reply;
    std::vector<std::string> args;
    std::string failures;
  };
  const Case cases[] = {
      {"valid reply, then silence", followed(sendValidReply, silence), {"-timeout", "500ms"}, "timeout 1"},
      {"valid reply, then a reset", followed(sendValidReply, resetAfterSending), {}, "closed early 1"},
      {"long reply", [](int fd, const Bytes&) { sendBytes(fd, 150); }, {}, "bad length 1"},
      {"random reply", [](int fd, const Bytes&) { sendBytes(fd, 144); }, {"-verify"}, "decrypt failure 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.reply);
    std::vector<std::string> args = {"-addr", fake.address(), "-n", "1", "-c", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = runProgram(DHGREET_BENCH_PATH, args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("\nfailures: 1 (" + c.failures + ")\n"), std::string::npos) << run.out;
  }
}

TEST(Bench, RefusesAPortPast65535RatherThanWrapIt) {
  Server server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port() + 65536);
  ProgramRun run = runProgram(DHGREET_BENCH_PATH, {"-addr", address, "-n", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "dhgreet-bench: bad address \"" + address + "\": invalid port in address\n");
  EXPECT_EQ(run.out, "");
}

// Many sessions in flight, so the server's event loops batch their
// exponentiations, while other clients send A and reset at once (their
// sessions sit in the same batches) and idle ones hold connections open:
// every greeting the load generator gets decrypts under its own key.
TEST(Bench, EveryGreetingDecryptsUnderItsOwnKeyUnderLoad) {
  Server server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  Process load(DHGREET_BENCH_PATH, {"-addr", address, "-n", "600", "-c", "48", "-threads", "2", "-verify",
                                    "-idle", "8", "-timeout", "20s"});
  const Bytes A = encode96(mpz_class(2) * mpz_class(2));
  int vanished = 0;
  for (; vanished < 300; ++vanished) {
    Connection c(server.port());
    c.send(A);
    c.reset();
    server.process().pump(0ms);  // the server's log must not fill its pipe
  }
  std::optional<int> status;
  for (auto end = std::chrono::steady_clock::now() + 60s; !status && std::chrono::steady_clock::now() < end;) {
    server.process().pump(0ms);
    status = load.waitExit(100ms);
  }
  load.pump(0ms);
  EXPECT_EQ(status, 0) << load.out() << load.err();
  EXPECT_EQ(load.out().rfind("600 handshakes in ", 0), 0u) << load.out();
  EXPECT_NE(load.out().find("\nfailures: none\n"), std::string::npos) << load.out();
  EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
}

// SIGTERM ends a run of -d early, as the end of -d does: the report covers
// the run until then, and the status its handshakes.
TEST(Bench, AStopRequestEndsTheRunWithItsReport) {
  Server server;
  Process load(DHGREET_BENCH_PATH,
               {"-addr", "127.0.0.1:" + std::to_string(server.port()), "-c", "2", "-d", "120s", "-json"});
  ASSERT_GE(server.messages(5, 20s).size(), 5u) << load.err();  // the run is under way
  ::kill(load.pid(), SIGTERM);
  std::optional<int> status;
  for (auto end = std::chrono::steady_clock::now() + 30s; !status && std::chrono::steady_clock::now() < end;) {
    server.process().pump(0ms);  // the server's log must not fill its pipe
    status = load.waitExit(100ms);
  }
  EXPECT_EQ(status, 0) << load.out() << load.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(load.out(), m, std::regex(R"(^\{"handshakes": ([0-9]+), "seconds": ([0-9.]+), )")))
      << load.out();
  EXPECT_GE(std::stoll(m[1]), 5);
  EXPECT_LT(std::stod(m[2]), 60.0) << "the run went on after the stop request";
}

TEST(Bench, RejectsStrayArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"x"}, {"-n", "1", "x", "-c", "2"}, {"--", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramRun run = runProgram(DHGREET_BENCH_PATH, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("unexpected argument \"x\"\nUsage of ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\n  -timeout duration\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace dhgreet::testing
