// The metrics endpoint (DHGREETD_METRICS) of the real dhgreetd, over HTTP
// from a plain socket client: which requests it answers and how, what a
// scrape holds, its addresses (IPv6 too, and a port the system picks,
// which the log then names), the errors that stop the start, and an exit
// that the endpoint does not delay.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace dhgreet::testing {
namespace {

using namespace std::chrono_literals;

// A client socket on a numeric address, closed with its owner.
class Client {
 public:
  Client(const std::string& ip, unsigned short port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ::freeaddrinfo(found);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything until the server closes (or 10 s without a byte).
  std::string readAll() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

struct Reply {
  int status = 0;  // 0: no HTTP reply
  std::string head, body;
};

Reply ask(const std::string& ip, unsigned short port, const std::string& request) {
  Client client(ip, port);
  EXPECT_TRUE(client.connected()) << ip << " port " << port;
  if (!client.connected() || !client.send(request)) return {};
  const std::string text = client.readAll();
  Reply reply;
  const std::size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(text.c_str() + 9);
  reply.head = text.substr(0, end + 2);
  reply.body = text.substr(end + 4);
  return reply;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// The value of the sample `series` (name and labels, as the exposition
// writes them) in a scrape; nullopt when it has none.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const std::size_t at = ("\n" + scrape).find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(scrape.c_str() + at + line.size() - 1, nullptr);
}

// The port of the "Metrics: listening on <address>" line that a port of 0
// makes the server log, and that address's host; 0 when none came.
unsigned short loggedMetricsPort(Process& process, std::string* host = nullptr) {
  const std::string prefix = "Metrics: listening on ";
  for (int i = 0; i < 100; ++i) {
    const std::size_t at = process.err().find(prefix);
    const std::size_t end = at == std::string::npos ? at : process.err().find('\n', at);
    if (end != std::string::npos) {
      const std::string address = process.err().substr(at + prefix.size(), end - at - prefix.size());
      const std::size_t colon = address.rfind(':');
      if (host != nullptr) *host = address.substr(0, colon);
      return static_cast<unsigned short>(std::atoi(address.c_str() + colon + 1));
    }
    process.pump(100ms);
  }
  return 0;
}

// dhgreetd on a free loopback port with DHGREETD_METRICS=`metrics`; with a
// port of 0 there, the endpoint's port and host are read from its log line.
struct Started {
  explicit Started(const std::string& metrics) {
    ::setenv("DHGREETD_METRICS", metrics.c_str(), 1);
    port = listenOnFreePort(process, [&](unsigned short free) {
      process.emplace(serverProgram(), std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(free)});
    });
    ::unsetenv("DHGREETD_METRICS");
    picked = metrics.size() >= 2 && metrics.substr(metrics.size() - 2) == ":0";
    if (port != 0 && picked) metricsPort = loggedMetricsPort(*process, &metricsHost);
  }
  // Listening, and on a logged port if the system picked it.
  bool ok() const { return port != 0 && (!picked || metricsPort != 0); }
  std::string log() { return process ? process->err() : ""; }
  // The drain's exit status (-2: none within 10 s).
  int drain() {
    requestDrain(*process, port);
    return process->waitExit(10s).value_or(-2);
  }

  std::optional<Process> process;
  unsigned short port = 0;
  bool picked = false;
  unsigned short metricsPort = 0;
  std::string metricsHost;
};

bool hasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(Metrics, ServesMetricsAloneAndAnswersEveryOtherRequestWithItsStatus) {
  DHGREET_SKIP_IF_FOREIGN("the metrics endpoint is not built there");
  const unsigned short metricsPort = freePort();
  Started server("127.0.0.1:" + std::to_string(metricsPort));
  ASSERT_TRUE(server.ok()) << server.log();
  ASSERT_TRUE(awaitListener(*server.process, metricsPort));

  struct Case {
    const char* what;
    std::string request;
    int status;
    bool metrics;  // the reply's body is the exposition
  };
  const Case cases[] = {
      {"GET /metrics", get("/metrics"), 200, true},
      {"with a query", get("/metrics?x=1"), 200, true},
      {"HTTP/1.0, bare line feeds", "GET /metrics HTTP/1.0\n\n", 200, true},
      {"a longer path", get("/metricsx"), 404, false},
      {"a trailing slash", get("/metrics/"), 404, false},
      {"the root", get("/"), 404, false},
      {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, false},
      {"not HTTP", "hello there\r\n\r\n", 400, false},
      {"no version", "GET /metrics\r\n\r\n", 400, false},
      {"a head over 8 KiB", "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = ask("127.0.0.1", metricsPort, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_NE(reply.head.find("Connection: close\r\n"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body.find("# TYPE dhgreet_build_info gauge") != std::string::npos, c.metrics) << reply.body;
    if (c.metrics)
      EXPECT_NE(reply.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply.head;
  }
  // HEAD: the headers of GET, no body.
  const Reply head = ask("127.0.0.1", metricsPort, "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.head.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(ask("127.0.0.1", metricsPort, "HEAD /nothing HTTP/1.1\r\n\r\n").status, 404);

  server.process->pump(100ms);
  EXPECT_EQ(server.process->err(), "");  // with a port of its own, a normal start is silent
  EXPECT_EQ(server.drain(), 0);
}

TEST(Metrics, AScrapeHoldsTheGreetedTimesTheCommonAcceptErrorsAndTheProcessFigures) {
  DHGREET_SKIP_IF_FOREIGN("the metrics endpoint is not built there");
  Started server("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.log();
  EXPECT_EQ(server.metricsHost, "127.0.0.1");
  const unsigned short metricsPort = server.metricsPort;

  const Exchange exchange = exchangeWith(server.port);
  ASSERT_EQ(exchange.reply.size(), 144u);
  {
    Client idle("127.0.0.1", server.port);  // closes with EOF: a session that is not greeted
  }
  const std::time_t now = std::time(nullptr);
  std::string scrape;
  for (int i = 0; i < 50; ++i) {  // until both sessions are counted
    scrape = ask("127.0.0.1", metricsPort, get("/metrics")).body;
    if (sample(scrape, "dhgreet_session_duration_seconds_count") == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sample(scrape, "dhgreet_session_duration_seconds_count"), 2) << scrape;
  EXPECT_EQ(sample(scrape, "dhgreet_greeted_session_duration_seconds_count"), 1) << scrape;
  EXPECT_EQ(sample(scrape, "dhgreet_greeted_session_duration_seconds_bucket{le=\"+Inf\"}"), 1);
  EXPECT_GT(sample(scrape, "dhgreet_greeted_session_duration_seconds_sum").value_or(0), 0);
  // Edges that bracket the 30 s deadline, none on it.
  for (const char* name : {"dhgreet_session_duration_seconds", "dhgreet_greeted_session_duration_seconds"}) {
    SCOPED_TRACE(name);
    const std::string bucket = std::string(name) + "_bucket{le=";
    EXPECT_TRUE(sample(scrape, bucket + "\"29\"}"));
    EXPECT_TRUE(sample(scrape, bucket + "\"31\"}"));
    EXPECT_FALSE(sample(scrape, bucket + "\"30\"}"));
  }
  // The common accept errors have their series before they happen.
  for (const char* series : {"{errno=\"24\",error=\"Too many open files\"}",
                             "{errno=\"23\",error=\"Too many open files in system\"}",
                             "{errno=\"105\",error=\"No buffer space available\"}",
                             "{errno=\"12\",error=\"Cannot allocate memory\"}",
                             "{errno=\"103\",error=\"Software caused connection abort\"}"})
    EXPECT_EQ(sample(scrape, std::string("dhgreet_accept_errors_total") + series), 0) << series;
  // The standard process figures, each plausible.
  EXPECT_GE(sample(scrape, "process_cpu_seconds_total").value_or(-1), 0);  // in clock ticks: 0 at first
  EXPECT_GT(sample(scrape, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GE(sample(scrape, "process_virtual_memory_bytes").value_or(0),
            sample(scrape, "process_resident_memory_bytes").value_or(1));
  const double started = sample(scrape, "process_start_time_seconds").value_or(0);
  EXPECT_LE(started, static_cast<double>(now) + 1);
  EXPECT_GE(started, static_cast<double>(now) - 120);
  EXPECT_GT(sample(scrape, "process_open_fds").value_or(0), 3);
  EXPECT_EQ(sample(scrape, "process_open_fds"), sample(scrape, "dhgreet_open_fds"));
  EXPECT_EQ(sample(scrape, "process_max_fds"), sample(scrape, "dhgreet_max_fds"));
  EXPECT_TRUE(sample(scrape, "exposer_scrapes_total"));  // counted after each scrape

  EXPECT_EQ(server.drain(), 0);
}

TEST(Metrics, ListensOnIpv6) {
  DHGREET_SKIP_IF_FOREIGN("the metrics endpoint is not built there");
  if (!hasIpv6Loopback()) GTEST_SKIP() << "SKIPPED LOUDLY: this host has no IPv6 loopback (::1), so no IPv6 test";
  struct Case {
    const char* variable;
    const char* loggedHost;
    std::vector<std::string> reachedOn;
  };
  const Case cases[] = {
      {"[::1]:0", "[::1]", {"::1"}},
      {"[::]:0", "[::]", {"::1", "127.0.0.1"}},  // every address, IPv4 too
      {":0", "[::]", {"::1", "127.0.0.1"}},      // an empty host, as -addr's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Started server(c.variable);
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_EQ(server.metricsHost, c.loggedHost);
    const unsigned short metricsPort = server.metricsPort;
    for (const std::string& ip : c.reachedOn) {
      const Reply reply = ask(ip, metricsPort, get("/metrics"));
      EXPECT_EQ(reply.status, 200) << ip;
      EXPECT_NE(reply.body.find("dhgreet_build_info{"), std::string::npos) << ip;
    }
    EXPECT_EQ(server.drain(), 0);
  }
}

TEST(Metrics, AnAddressThatCannotBeHadStopsTheStartAndTheLineNamesTheEndpoint) {
  DHGREET_SKIP_IF_FOREIGN("the metrics endpoint is not built there");
  // A port held by the test: the first server's.
  Started holder("127.0.0.1:0");
  ASSERT_TRUE(holder.ok()) << holder.log();
  struct Case {
    std::string variable;
    std::string line;
  };
  const Case cases[] = {
      {"nonsense", "Listen:metrics endpoint: missing port in address"},
      {"127.0.0.1:99999", "Listen:metrics endpoint: invalid port in address"},
      {"127.0.0.1:" + std::to_string(holder.port), "Listen:metrics endpoint: Address already in use"},
      {"192.0.2.1:9464", "Listen:metrics endpoint: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv("DHGREETD_METRICS", c.variable.c_str(), 1);
    const ProgramRun run = runProgram(serverProgram(), {"-addr", "127.0.0.1:" + std::to_string(freePort())}, 10s);
    ::unsetenv("DHGREETD_METRICS");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(" " + c.line + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(holder.drain(), 0);
}

// HTTP clients that connect and say nothing hold the endpoint's connections
// (4 at once) for its time limit (5 s) and no longer: a scrape behind them
// is answered then, and they are closed.
TEST(Metrics, SilentClientsHoldTheEndpointForItsTimeLimitAlone) {
  DHGREET_SKIP_IF_FOREIGN("the metrics endpoint is not built there");
  Started server("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.log();
  const unsigned short metricsPort = server.metricsPort;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>("127.0.0.1", metricsPort));
  std::this_thread::sleep_for(100ms);  // accepted before the scrape
  const Reply reply = ask("127.0.0.1", metricsPort, get("/metrics"));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(reply.status, 200);
  std::printf("a scrape behind 4 silent clients: answered after %.2f s\n", waited);
  EXPECT_GE(waited, 4.0);   // they held every connection...
  EXPECT_LT(waited, 15.0);  // ...for the time limit, not for ever
  for (auto& client : silent) EXPECT_EQ(client->readAll(), "");  // closed without a reply
  EXPECT_EQ(server.drain(), 0);
}

// The time from SIGTERM to the exit of an idle server whose endpoint is on:
// idle, with an HTTP client that sent half a request, with one that sent
// nothing. The endpoint stops at once; what remains is the drain of a
// server with no session, some milliseconds. The bound is generous for a
// loaded machine; the figures are printed.
TEST(Metrics, TheEndpointDoesNotDelayTheExit) {
  DHGREET_SKIP_IF_FOREIGN("the metrics endpoint is not built there");
  struct Case {
    const char* what;
    const char* sent;  // by an HTTP client that stays connected; nullptr: none
  };
  const Case cases[] = {
      {"idle", nullptr},
      {"a client that sent half a request", "GET /metrics HTTP/1.1\r\nHost: x\r\n"},
      {"a client that sent nothing", ""},
  };
  constexpr int runs = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
      Started server("127.0.0.1:0");
      ASSERT_TRUE(server.ok()) << server.log();
      const unsigned short metricsPort = server.metricsPort;
      // A scrape first, so that the endpoint has served and waits again.
      ASSERT_EQ(ask("127.0.0.1", metricsPort, get("/metrics")).status, 200);
      std::optional<Client> client;
      if (c.sent != nullptr) {
        client.emplace("127.0.0.1", metricsPort);
        ASSERT_TRUE(client->send(c.sent));
      }
      std::this_thread::sleep_for(50ms);
      const auto signalled = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
      EXPECT_EQ(server.process->waitExit(10s), 0) << server.process->err();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::string figures;
    for (double s : seconds) figures += " " + std::to_string(s * 1000).substr(0, 6) + " ms";
    std::printf("exit after SIGTERM, %s:%s\n", c.what, figures.c_str());
    // Waiting for the endpoint's poll would take up to 2 s, 1 s on average:
    // the median of five stays far below.
    EXPECT_LT(seconds[runs / 2], 0.5) << figures;
    EXPECT_LT(seconds.back(), 2.0) << figures;
  }
}

}  // namespace
}  // namespace dhgreet::testing
