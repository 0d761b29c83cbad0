// Helpers for the lifecycle tests: clients whose session the test finishes
// later, the listen queue of a port, and dhgreetd started on a listening
// socket the test holds, passed as systemd passes it.
#ifndef DHGREET_TESTS_LIFECYCLE_LIFECYCLE_H_
#define DHGREET_TESTS_LIFECYCLE_LIFECYCLE_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "harness.h"

namespace dhgreet::testing {

// Connections waiting in the listen queue of the loopback listener on
// `port`, read from /proc; nullopt when nothing listens there.
std::optional<unsigned> listenQueue(unsigned short port);
// Waits (up to `limit`) until the server has accepted every queued
// connection on `port`; false if it did not.
bool queueEmptied(unsigned short port, std::chrono::milliseconds limit = 10s);

// The client's side of one exchange: a random a, and A = 2^a mod p.
class ClientKey {
 public:
  ClientKey();
  Bytes publicValue() const;  // the 96 bytes of A
  // True when `reply` is B, an IV and the greeting sealed under the key
  // this client derives from B.
  bool greets(const Bytes& reply) const;

 private:
  mpz_class a_, A_;
};

// A client connection whose session the test finishes when it likes.
struct Client {
  explicit Client(unsigned short port) : connection(port) {}
  ClientKey key;
  Connection connection;
};

// A listening socket on 127.0.0.1 held by the test, as a socket unit holds
// it, and handed to each server it starts as descriptor 3 with LISTEN_FDS=1
// and LISTEN_PID set to the child's pid.
class HeldSocket {
 public:
  HeldSocket();  // listens on a free loopback port, with no socket options
  ~HeldSocket();
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  unsigned short port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// dhgreetd (or `path`) started on the held socket, its standard error
// appended to `logPath`. Killed on destruction if it still runs.
class ActivatedServer {
 public:
  ActivatedServer(const HeldSocket& socket, const std::string& logPath, std::vector<std::string> args = {},
                  const std::string& path = DHGREETD_PATH);
  ~ActivatedServer();
  ActivatedServer(const ActivatedServer&) = delete;
  ActivatedServer& operator=(const ActivatedServer&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The exit status, or nullopt if it did not end within `limit`; -1 when
  // a signal ended it (killedBy() says which).
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // The signal that ended the child; 0 when it exited or still runs.
  int killedBy() const { return signal_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int signal_ = 0;
};

// The messages of the log lines in `logPath`, without date and time; lines
// without the prefix are kept whole.
std::vector<std::string> logMessages(const std::string& logPath);
// A fresh file name in the test's temporary directory; the file, if
// anything created it, is removed when this dies.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& name);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_LIFECYCLE_LIFECYCLE_H_
