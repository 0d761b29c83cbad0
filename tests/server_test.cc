// End to end: the real dhgreetd on a loopback port, this test as its client.
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "harness.h"

namespace dhgreet::testing {
namespace {

mpz_class powm(const mpz_class& x, const mpz_class& e) {
  mpz_class r;
  mpz_powm(r.get_mpz_t(), x.get_mpz_t(), e.get_mpz_t(), testModulus().get_mpz_t());
  return r;
}

const mpz_class& p() { return testModulus(); }

std::string after(const std::string& message, const std::string& label) {
  EXPECT_EQ(message.rfind(label, 0), 0u) << message;
  return message.substr(std::min(label.size(), message.size()));
}

TEST(Server, QuietLogHasOneLinePerSessionAndTheGreetingDecrypts) {
  Server server;
  std::vector<Exchange> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(exchangeWith(server.port()));
    ASSERT_EQ(done.back().reply.size(), 144u);
    EXPECT_EQ(done.back().plain, expectedGreeting());
    EXPECT_LT(done.back().B, p());
  }
  auto log = server.messages(3);
  ASSERT_EQ(log.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i], "B: " + decimal(done[i].B));
  EXPECT_EQ(server.process().out(), "");  // nothing ever on standard output
}

TEST(Server, VerboseLinesAgreeWithEachOtherAndTheWire) {
  Server server({"-verbose"});
  Exchange x = exchangeWith(server.port());
  ASSERT_EQ(x.reply.size(), 144u);
  auto log = server.messages(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(after(log[0], "A: "), decimal(x.A));
  mpz_class b(after(log[1], "Secret b "), 10);
  EXPECT_EQ(after(log[2], "B: "), decimal(x.B));
  EXPECT_EQ(powm(2, b), x.B);
  mpz_class s(after(log[3], "s: "), 10);
  EXPECT_EQ(s, powm(x.A, b));
  EXPECT_EQ(s, x.s);
  EXPECT_EQ(after(log[4], "Key: "), hex(keyFor(s)));
  EXPECT_EQ(x.plain, expectedGreeting());
}

TEST(Server, RefusesOnlyTheTrivialValues) {
  Server server({"-verbose"});
  for (const mpz_class& a : std::vector<mpz_class>{0, 1, p() - 1}) {
    SCOPED_TRACE(a.get_str(16));
    EXPECT_TRUE(exchangeWith(server.port(), a).reply.empty());
  }
  auto log = server.messages(3);
  EXPECT_EQ(log, std::vector<std::string>(3, "trivial key"));

  // Values at and above p pass the check and work as A mod p; so do the
  // values that confine s to a handful (multiples of m = p/4, and 1 or -1
  // modulo m), which the client only weakens its own session with.
  const mpz_class top = (mpz_class(1) << 768) - 1;
  const mpz_class m = p() / 4;
  for (const mpz_class& a : std::vector<mpz_class>{p(), p() + 1, top, p() / 2, m, 3 * m, p() + m, m + 1, m - 1}) {
    SCOPED_TRACE(a.get_str(16));
    std::size_t before = server.messages().size();
    Exchange x = exchangeWith(server.port(), a);
    ASSERT_EQ(x.reply.size(), 144u);
    auto lines = server.messages(before + 5);
    ASSERT_EQ(lines.size(), before + 5);
    mpz_class b(after(lines[before + 1], "Secret b "), 10);
    mpz_class s = powm(a % p(), b);
    EXPECT_EQ(after(lines[before + 3], "s: "), decimal(s));
    EXPECT_EQ(cbcDecrypt(keyFor(s), x.iv, x.sealed), expectedGreeting());
    if (a == p()) {
      EXPECT_EQ(s, 0);
    }
    if (a == p() + 1) {
      EXPECT_EQ(s, 1);
    }
    const mpz_class am = a % m, sm = s % m;
    if (am == 0) {
      EXPECT_EQ(sm, 0);
    }
    if (am == 1) {
      EXPECT_EQ(sm, 1);
    }
    if (am == m - 1) {
      EXPECT_TRUE(sm == 1 || sm == m - 1);
    }
  }
}

TEST(Server, EarlyClosesAndResetsAreLogged) {
  Server server;
  {
    Connection c(server.port());
  }
  server.messages(1);
  {
    Connection c(server.port());
    c.send(Bytes(95, 7));
  }
  server.messages(2);
  {
    Connection c(server.port());
    c.send(Bytes(10, 7));
    std::this_thread::sleep_for(50ms);
    c.reset();
  }
  auto log = server.messages(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Read(ya):  EOF");
  EXPECT_EQ(log[1], "Read(ya):  unexpected EOF");
  // The reset's description is the platform's own.
  if (foreignServer()) {
    EXPECT_EQ(log[2].rfind("Read(ya):  ", 0), 0u) << log[2];
    EXPECT_GT(log[2].size(), std::string("Read(ya):  ").size());
  } else {
    EXPECT_EQ(log[2], "Read(ya):  Connection reset by peer");
  }
  // Still serving.
  EXPECT_EQ(exchangeWith(server.port()).plain, expectedGreeting());
}

TEST(Server, PiecesHalfCloseAndExtraBytesChangeNothing) {
  Server server;
  mpz_class a = 12345678901234567890_mpz, A = powm(2, a);
  Bytes message = encode96(A);
  struct Case {
    const char* name;
    std::size_t piece;
    bool halfClose;
    std::size_t extra;
  };
  for (const Case& c : {Case{"byte by byte", 1, false, 0}, Case{"half-close", 96, true, 0},
                        Case{"extra bytes", 96, false, 300}, Case{"pieces, extra, half-close", 7, true, 50}}) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    for (std::size_t at = 0; at < 96; at += c.piece) {
      conn.send(Bytes(message.begin() + at, message.begin() + std::min<std::size_t>(96, at + c.piece)));
      if (c.piece == 1 && at % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    if (c.extra) conn.send(Bytes(c.extra, 0xAB));
    if (c.halfClose) conn.shutdownWrite();
    Bytes reply = conn.readAll();
    ASSERT_EQ(reply.size(), 144u);
    mpz_class B = decode(Bytes(reply.begin(), reply.begin() + 96));
    Bytes iv(reply.begin() + 96, reply.begin() + 112), sealed(reply.begin() + 112, reply.end());
    EXPECT_EQ(cbcDecrypt(keyFor(powm(B, a)), iv, sealed), expectedGreeting());
  }
}

TEST(Server, NothingIsSentBeforeTheWholePublicValue) {
  Server server;
  Connection c(server.port(), 300ms);
  c.send(Bytes(95, 1));
  EXPECT_TRUE(c.read(1).empty());  // times out: no byte yet
  c.setTimeout(10s);
  c.send(Bytes(1, 1));
  EXPECT_EQ(c.read(144).size(), 144u);
}

TEST(Server, StartAndExitStatuses) {
  Server first;
  Process second(serverProgram(), {"-addr", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(second.waitExit(10s), 1);
  EXPECT_EQ(second.out(), "");
  // The same words on every platform: Windows' WSAEADDRINUSE (10048) too.
  EXPECT_TRUE(std::regex_match(second.err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Listen:Address already in use\n)")))
      << second.err();

  // A port past 65535 would wrap around in the resolver and listen elsewhere.
  const std::pair<std::string, std::string> malformed[] = {
      {"no-port", "missing port in address"},
      {"127.0.0.1:65536", "invalid port in address"},
      {"0.0.0.0:99999", "invalid port in address"},
  };
  for (const auto& [address, error] : malformed) {
    SCOPED_TRACE(address);
    ProgramRun run = runProgram(serverProgram(), {"-addr", address});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Listen:)" + error + "\n")))
        << run.err;
  }

  ProgramRun help = runProgram(serverProgram(), {"-help"});
  EXPECT_EQ(help.status, 0);
  // Under a launcher the program's name is what the launcher passes on.
  const std::string name = foreignServer() ? help.err.substr(9, help.err.find(":\n") - 9) : serverProgram();
  EXPECT_NE(name.find("dhgreetd"), std::string::npos) << help.err;
  EXPECT_EQ(help.err.rfind("Usage of " + name + ":\n  -addr address\n", 0), 0u) << help.err;
  EXPECT_EQ(help.out, "");

  ProgramRun bad = runProgram(serverProgram(), {"-verbose=maybe"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("invalid boolean value \"maybe\" for -verbose: parse error\nUsage of ", 0), 0u) << bad.err;
}

TEST(Server, EmptyHostListensOnEveryAddress) {
  std::optional<Process> server;
  const unsigned short port = listenOnFreePort(server, [&](unsigned short port) {
    server.emplace(serverProgram(), std::vector<std::string>{"-addr", std::string(":").append(std::to_string(port))});
  });
  ASSERT_NE(port, 0) << (server ? server->err() : "");
  EXPECT_EQ(exchangeWith(port).plain, expectedGreeting());  // over IPv4 on the dual-stack socket
  server->pump(100ms);
  EXPECT_FALSE(server->waitExit(0ms));
}

// The harness's ports: outside the kernel's range for outgoing connections,
// and a port taken between freePort and the server's bind (here by the test
// itself, at the first start) costs only another start on another port.
TEST(Harness, StartsTheServerAgainWhenItsPortIsTakenFirst) {
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  asio::io_context context;
  asio::ip::tcp::acceptor taker(context);
  std::vector<unsigned short> given;
  std::optional<Process> server;
  const unsigned short port = listenOnFreePort(server, [&](unsigned short candidate) {
    given.push_back(candidate);
    if (given.size() == 1) {
      taker = asio::ip::tcp::acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), candidate});
      // Not inherited by the server: its listener is to be its own.
      ASSERT_EQ(::fcntl(taker.native_handle(), F_SETFD, FD_CLOEXEC), 0);
    }
    server.emplace(serverProgram(), std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(candidate)});
  });
  ASSERT_EQ(given.size(), 2u);
  EXPECT_NE(given[0], given[1]);
  EXPECT_EQ(port, given[1]);
  EXPECT_TRUE(listeningBy(server->pid(), port));
  for (unsigned short candidate : given) EXPECT_TRUE(candidate < low || candidate > high) << candidate;
  EXPECT_EQ(exchangeWith(port).plain, expectedGreeting());
}

}  // namespace
}  // namespace dhgreet::testing
