// Test helpers: the real dhgreetd in a child process, loopback connections,
// and an independent client built on the reference computations
// (reference.h) rather than on the code under test.
#ifndef DHGREET_TESTS_HARNESS_H_
#define DHGREET_TESTS_HARNESS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmpxx.h>
#include <sys/types.h>

#include "reference.h"

namespace dhgreet::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The server program the end-to-end tests start: the environment variable
// DHGREET_TEST_SERVER when set (a dhgreetd built for another platform,
// behind a launcher such as Wine or qemu-user), else the dhgreetd built
// here. foreignServer() says which.
const std::string& serverProgram();
bool foreignServer();
// The client program, likewise: DHGREET_TEST_CLIENT, else the dhgreet
// built here.
const std::string& clientProgram();
bool foreignClient();
// Skips the current test, with the reason, when the server is foreign.
#define DHGREET_SKIP_IF_FOREIGN(reason) \
  if (::dhgreet::testing::foreignServer()) GTEST_SKIP() << "not with " << serverProgram() << ": " << reason

// A TCP port that no socket, of either family, in any state, used a moment
// ago, outside the range the kernel picks the local ports of outgoing
// connections from (/proc/sys/net/ipv4/ip_local_port_range, read at run
// time): a port inside it, free when checked, can become any connection's
// local port before the server binds it. Outside it only a process that
// binds that very port can take it first; listenOnFreePort then starts
// again on another. Never the same port twice in one test program.
unsigned short freePort();

// Reads descriptor `fd` (made non-blocking) until nothing has come for
// `quiet`, or `limit` has passed: what came.
std::string readUntilQuiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 10s);

// A child process with its standard output and error read through pipes.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or nullopt if it did not end within `limit`; -1 when
  // a signal ended it (killedBy() says which).
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // The signal that ended the child; 0 when it exited or still runs.
  int killedBy() const { return signal_; }
  // As waitExit, but leaves the child's output unread in its pipes.
  std::optional<int> waitExitUnread(std::chrono::milliseconds limit);
  // Reads what the child wrote so far, waiting up to `limit` for more.
  void pump(std::chrono::milliseconds limit);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool reap();  // true once the child has ended (status_ set)

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
  int signal_ = 0;
};

// Starts a child that is to listen on a free loopback port (freePort):
// `start(port)` emplaces it in `process`. When it ends without listening
// and `portTaken()` says that its bind failed, it is started again on
// another port, five times in all; by default `portTaken` looks for
// dhgreetd's "Listen:" in the child's standard error. Returns the port it
// listens on (awaitListener), or 0 when it did not come to listen.
unsigned short listenOnFreePort(std::optional<Process>& process, const std::function<void(unsigned short port)>& start,
                                const std::function<bool()>& portTaken = {});

// Runs a program to completion (bounded by `limit`, then killed).
struct ProgramRun {
  int status = -1;
  std::string out, err;
};
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds limit = 20s);

// dhgreetd on 127.0.0.1 on a free port, started and listening.
class Server {
 public:
  explicit Server(std::vector<std::string> extraArgs = {});
  unsigned short port() const { return port_; }
  Process& process() { return *process_; }
  // The messages (without date and time) of the log lines so far, waiting
  // until at least `count` lines are in or `limit` has passed. Every line is
  // checked for the date-and-time prefix.
  std::vector<std::string> messages(std::size_t count = 0, std::chrono::milliseconds limit = 5s);

 private:
  unsigned short port_ = 0;
  std::optional<Process> process_;
};

// The sockets listening on the TCP port (IPv4 or IPv6), read from /proc so
// that checking opens no connection.
struct ListenerEntry {
  std::string inode;
  unsigned queued;  // connections the kernel completed that are not yet accepted
};
std::vector<ListenerEntry> listenersOn(unsigned short port);
// True when something listens on the TCP port.
bool listening(unsigned short port);
// True when the listener on the TCP port is a socket that process `pid`
// holds, so that a port taken by another process does not count.
bool listeningBy(pid_t pid, unsigned short port);
// Waits until `process` listens on `port`; false when it exits first or
// `limit` passes. A foreign server's socket may be held by its launcher
// (wineserver): there any listener on the port counts.
bool awaitListener(Process& process, unsigned short port, std::chrono::milliseconds limit = 10s);

// Asks the server in `process`, listening on `port`, to drain as a service
// manager would: SIGTERM, or the program named by DHGREET_TEST_DRAIN run
// with the port (Windows: the drain event).
void requestDrain(Process& process, unsigned short port);

// A blocking loopback client connection with a receive time limit.
class Connection {
 public:
  explicit Connection(unsigned short port, std::chrono::milliseconds timeout = 10s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setTimeout(std::chrono::milliseconds timeout);
  bool send(const Bytes& bytes);
  // Reads until `count` bytes, the end of stream, an error or the timeout.
  Bytes read(std::size_t count);
  // Reads until the end of stream (or an error or the timeout).
  Bytes readAll();
  // True when the peer closed (or reset) with nothing more to read.
  bool closedByPeer();
  void shutdownWrite();
  int descriptor() const { return fd_; }
  // Closes with a reset (SO_LINGER 0) instead of a FIN.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

// The data segments (segments with payload) that a TCP socket has received
// (Linux), or -1 when the system does not tell.
long dataSegmentsReceived(int fd);

// The reply of the metrics endpoint on `port` to GET /metrics, headers
// included, as a scraper reads it (HTTP/1.0: the endpoint closes after the
// reply).
std::string scrapeMetrics(unsigned short port);
// The value of the sample `name` (one without labels) in a reply of
// scrapeMetrics; nullopt when it has none.
std::optional<double> metricValue(const std::string& metrics, const std::string& name);

// One exchange as a client, computed independently.
struct Exchange {
  mpz_class a, A, B, s;
  Bytes reply;  // all bytes the server sent
  Bytes iv, sealed, key, plain;
};
// Sends A (given, or 2^a for a random a) and reads the reply to its end.
Exchange exchangeWith(unsigned short port, std::optional<mpz_class> publicValue = std::nullopt);

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_HARNESS_H_
