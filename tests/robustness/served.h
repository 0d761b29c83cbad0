// The real dhgreetd for load tests: its log goes to a file (a pipe would
// fill and stall the server under thousands of sessions), it may run under
// a limit on open descriptors, and its memory and CPU time can be read.
// Also a client half of the exchange that can stop at any phase.
#ifndef DHGREET_TESTS_ROBUSTNESS_SERVED_H_
#define DHGREET_TESTS_ROBUSTNESS_SERVED_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace dhgreet::testing {

// Under the sanitizers, whose allocators' redzones and quarantine blur the
// resident memory, the memory bounds are not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

class LoggedServer {
 public:
  // `nofile`: when not 0, the soft and hard limit on open descriptors.
  explicit LoggedServer(std::vector<std::string> extraArgs = {}, int nofile = 0);
  ~LoggedServer();
  LoggedServer(const LoggedServer&) = delete;
  LoggedServer& operator=(const LoggedServer&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  bool running();
  // The exit status once it ends within `limit`, else nullopt.
  std::optional<int> waitExit(std::chrono::milliseconds limit) { return process_->waitExit(limit); }
  // The whole log so far, and its lines.
  std::string logText() const;
  std::vector<std::string> logLines() const;
  // Waits (bounded) until the log has `count` lines containing `text`;
  // returns how many it has.
  std::size_t waitForLines(const std::string& text, std::size_t count, std::chrono::milliseconds limit);
  // VmRSS in KiB, user+system CPU seconds, open descriptors.
  long residentKb() const;
  double cpuSeconds() const;
  std::size_t openDescriptors() const;

 private:
  unsigned short port_ = 0;
  std::string logPath_;
  std::optional<Process> process_;
};

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text);

// The client's half of an exchange: a random a and A = 2^a mod p.
struct ClientKey {
  mpz_class a;
  Bytes A;
};
ClientKey makeClientKey();
// True when `reply` is the 144 bytes of a session with this client key:
// B, an IV and the greeting sealed under the key from B^a mod p.
bool replyDecrypts(const ClientKey& key, const Bytes& reply);
// B from a reply, in decimal.
std::string replyB(const Bytes& reply);

// Raises this process's soft limit on descriptors to its hard one; false
// when that leaves fewer than `wanted`.
bool raiseOwnDescriptorLimit(std::size_t wanted);

// Connections to `port`, `idle` of them idle and `speaking` that sent A,
// spread evenly among them; opened one after another, each with `timeout`.
struct QueuedClients {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<ClientKey> keys;       // of the speaking ones, in order
  std::vector<std::size_t> speaking;  // their places among the connections
};
QueuedClients queueClients(unsigned short port, std::size_t idle, std::size_t speaking,
                           std::chrono::milliseconds timeout);
// How many of the speaking ones read a reply that decrypts.
std::size_t greeted(QueuedClients& clients);

// True when every line has the date-and-time prefix and a message that
// matches one of `patterns` (ECMAScript regular expressions, whole match).
// The first line that does not is put in *bad.
bool linesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& patterns,
                std::string* bad);

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_ROBUSTNESS_SERVED_H_
