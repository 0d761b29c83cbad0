#include "server/listener.h"

#include <cerrno>

#include <asio/ip/v6_only.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "server/activation.h"
#include "util/errors.h"

namespace dhgreet {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

// The keep-alive period the server runs with, and one of a test's own.
struct KeepAliveCase {
  const char* name;
  Settings settings;
  int seconds;  // TCP_KEEPIDLE and TCP_KEEPINTVL expected
};
const KeepAliveCase keepAliveCases[] = {
    {"default settings", Settings{}, 15},
    {"a keep-alive period of 40 s", Settings{.keepAlivePeriod = 40s}, 40},
};

// Connects to the loopback `listener` and checks the connection it accepts.
void expectAcceptedSettings(asio::io_context& context, Acceptor& listener, int keepAliveSeconds) {
  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  int fd = accepted.native_handle();
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), keepAliveSeconds);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), keepAliveSeconds);
}

TEST(Listener, AcceptedConnectionsCarryTheSettings) {
  for (const KeepAliveCase& c : keepAliveCases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    Acceptor listener(context);
    ASSERT_FALSE(openListener(context, "127.0.0.1:0", c.settings, &listener));
    expectAcceptedSettings(context, listener, c.seconds);
  }
}

// A listening socket passed by a service manager, made with no option set.
TEST(Listener, ConnectionsOfAnAdoptedSocketCarryTheSettings) {
  for (const KeepAliveCase& c : keepAliveCases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    asio::io_context context;
    Acceptor listener(context);
    ASSERT_FALSE(adoptListener(fd, c.settings, &listener));
    expectAcceptedSettings(context, listener, c.seconds);
  }
}

// The real server's reply arrives in two data segments: B, then the IV,
// the sealed greeting and the end of stream together, so that the client
// is woken twice and not four times; also when the client sent more than
// A, which takes the lingering close.
TEST(Listener, TheReplyLeavesInTwoSegments) {
  testing::Server server;
  for (std::size_t sent : {std::size_t{96}, std::size_t{100}}) {
    SCOPED_TRACE(sent);
    testing::Connection connection(server.port());
    testing::Bytes message = testing::encode96(2);
    message.resize(sent, 0x5A);
    ASSERT_TRUE(connection.send(message));
    EXPECT_EQ(connection.readAll().size(), 144u);
    EXPECT_EQ(testing::dataSegmentsReceived(connection.descriptor()), 2);
  }
}

TEST(Listener, Addresses) {
  struct Case {
    std::string address;
    bool ok;
    std::string error;  // description when !ok
  };
  const Case cases[] = {
      {":0", true, ""},
      {"localhost:0", true, ""},
      {"[::1]:0", true, ""},
      {"127.0.0.1:0", true, ""},
      {"127.0.0.1", false, "missing port in address"},
      {"::1:0", false, "too many colons in address"},
      {"[::1:0", false, "missing ']' in address"},
      {"127.0.0.1:no-such-service", false, ""},
      {"192.0.2.1:0", false, "Cannot assign requested address"},  // not a local address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    asio::io_context context;
    Acceptor listener(context);
    std::error_code error = openListener(context, c.address, Settings{}, &listener);
    EXPECT_EQ(!error, c.ok) << describe(error);
    if (!c.error.empty()) {
      EXPECT_EQ(describe(error), c.error);
    }
  }
}

TEST(Listener, EmptyHostIsDualStack) {
  asio::io_context context;
  Acceptor listener(context);
  ASSERT_FALSE(openListener(context, ":0", Settings{}, &listener));
  if (listener.local_endpoint().address().is_v6()) {
    asio::ip::v6_only v6only(true);
    listener.get_option(v6only);
    EXPECT_FALSE(v6only.value());
    tcp::socket client(context);
    client.connect({asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()});
  }

}

TEST(Listener, ServiceNamesResolve) {
  // "tproxy" is port 8081 in Debian's services database; a machine where
  // something else already listens there cannot show it.
  servent* service = ::getservbyname("tproxy", "tcp");
  if (service == nullptr) GTEST_SKIP() << "no tproxy entry in the services database";
  asio::io_context context;
  Acceptor named(context);
  std::error_code error = openListener(context, "127.0.0.1:tproxy", Settings{}, &named);
  if (error.value() == EADDRINUSE) GTEST_SKIP() << "port 8081 (tproxy) is in use here: " << describe(error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_EQ(named.local_endpoint().port(), 8081);
}

}  // namespace
}  // namespace dhgreet
