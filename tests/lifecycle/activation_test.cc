// Socket activation: passed listening sockets are served and take the place
// of -addr. (That their connections carry the usual settings is checked
// beside the listener's own, in listener_test.)
#include <csignal>
#include <regex>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "lifecycle.h"
#include "server/activation.h"
#include "util/errors.h"

namespace dhgreet::testing {
namespace {

using asio::ip::tcp;

TEST(Activation, RefusesWhatIsNotAListeningTcpSocket) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  int unixListener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;  // bound to an abstract name of the kernel's choice
  ASSERT_EQ(::bind(unixListener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
  ASSERT_EQ(::listen(unixListener, 1), 0);
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {
      {"UDP socket", ::socket(AF_INET, SOCK_DGRAM, 0)},
      {"TCP socket not listening", ::socket(AF_INET, SOCK_STREAM, 0)},
      {"listening Unix socket", unixListener},
      {"pipe", ends[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context context;
    Acceptor listener(context);
    EXPECT_EQ(adoptListener(c.fd, Settings{}, &listener), std::errc::not_a_socket);
    EXPECT_FALSE(listener.is_open());
    ::close(c.fd);
  }
  ::close(ends[1]);
}

// systemd-socket-activate listens, and on the first connection execs the
// server with the socket as descriptor 3. -addr names an address that cannot
// be opened: it is not used, and nothing is logged about it.
TEST(Activation, ServesThePassedSocketAndIgnoresAddr) {
  const char* activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate (package systemd)";
  std::optional<Process> tool;
  const unsigned short port = listenOnFreePort(
      tool,
      [&](unsigned short port) {
        tool.emplace(activate, std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(port), DHGREETD_PATH,
                                                        "-addr", "192.0.2.1:1"});
      },
      [&] { return tool->err().find("Address already in use") != std::string::npos; });
  ASSERT_NE(port, 0) << (tool ? tool->err() : "");
  Process& server = *tool;  // the tool execs the server in its own process

  for (int i = 0; i < 2; ++i) {
    Exchange x = exchangeWith(port);
    ASSERT_EQ(x.reply.size(), 144u);
    EXPECT_EQ(x.plain, expectedGreeting());
  }
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitExit(10s), 0);
  // Only the server's lines carry a date; the tool's own lines do not.
  static const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> messages;
  std::istringstream in(server.err());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, logLine)) messages.push_back(m[1]);
  }
  ASSERT_EQ(messages.size(), 2u) << server.err();
  for (const std::string& message : messages) EXPECT_EQ(message.rfind("B: ", 0), 0u) << message;
}

}  // namespace
}  // namespace dhgreet::testing
