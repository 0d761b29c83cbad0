// A fake server for testing clients against replies that the real one
// never sends.
#ifndef DHGREET_TESTS_FAKE_SERVER_H_
#define DHGREET_TESTS_FAKE_SERVER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"

namespace dhgreet::testing {

// Serves one connection on a loopback port of its own: reads the 96 bytes
// of A (or what arrives before the client stops sending), hands them to
// `reply` with the connection, then closes it. Gives up when no client
// comes within 10 s; the destructor waits for the connection to end.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd, const Bytes& A)> reply);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Sends `count` random bytes.
void sendBytes(int fd, std::size_t count);
// Sends a correct reply to A: B, the IV and the sealed greeting, computed
// as the server would.
void sendValidReply(int fd, const Bytes& A);
// Makes the close a reset, once the peer has acknowledged what was sent, so
// that those bytes arrive before the reset does.
void resetAfterSending(int fd);

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_FAKE_SERVER_H_
