/*
 * Supplies the parts with which a lifecycle test stops an exchange midway and starts servers on a
 * socket that outlives them. The test's own descriptor keeps the held socket listening, so
 * connections can queue while no server runs and a later one can take them. A started server gets
 * that socket across fork and exec, and its output goes to a file that is read back as messages.
 * Waiting is by polling every 5 ms against a steady clock, so a change of the system time does not
 * shift a deadline.
 */
#include "lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

mpz_class powm(const mpz_class& x, const mpz_class& e) {
  mpz_class r;
  mpz_powm(r.get_mpz_t(), x.get_mpz_t(), e.get_mpz_t(), testModulus().get_mpz_t());
  return r;
}

}  // namespace

std::optional<unsigned> listenQueue(unsigned short port) {
  std::vector<ListenerEntry> listeners = listenersOn(port);
  if (listeners.empty()) return std::nullopt;
  return listeners.front().queued;
}

bool queueEmptied(unsigned short port, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    std::optional<unsigned> queued = listenQueue(port);
    // A missing listener does not count as an empty queue: polling goes on until one appears or
    // the limit passes.
    if (queued && *queued == 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

ClientKey::ClientKey() {
  Bytes secret(96);
  RAND_bytes(secret.data(), 96);
  a_ = decode(secret);
  // Needs a_ set first; greets later raises the server's B to the same a_, which gives the shared
  // secret.
  A_ = powm(2, a_);
}

Bytes ClientKey::publicValue() const { return encode96(A_); }

bool ClientKey::greets(const Bytes& reply) const {
  // 96 bytes of B, 16 of IV and 32 sealed make 144; checking the size first keeps the fixed
  // offsets below in range.
  if (reply.size() != 144) return false;
  mpz_class B = decode(Bytes(reply.begin(), reply.begin() + 96));
  Bytes iv(reply.begin() + 96, reply.begin() + 112), sealed(reply.begin() + 112, reply.end());
  return cbcDecrypt(keyFor(powm(B, a_)), iv, sealed) == expectedGreeting();
}

HeldSocket::HeldSocket() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname writes it back into
  // addr.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
  port_ = ntohs(addr.sin_port);
}

HeldSocket::~HeldSocket() { ::close(fd_); }

ActivatedServer::ActivatedServer(const HeldSocket& socket, const std::string& logPath, std::vector<std::string> args,
                                 const std::string& path) {
  // Everything the child needs is prepared here: after fork it only fills
  // in its pid, moves descriptors and execs.
  std::vector<std::string> environment;
  // Inherited LISTEN_ variables are dropped, so that the two added below are the only ones the
  // child sees.
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "LISTEN_", 7) != 0) environment.emplace_back(*entry);
  environment.emplace_back("LISTEN_FDS=1");
  // Twenty NULs reserve room for the digits; those left over end the string.
  environment.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
  std::vector<char*> envp, argv;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Taken after the last emplace_back, since growing the vector could move the strings and leave
  // this pointer and those in envp dangling.
  char* pidDigits = environment.back().data() + std::strlen("LISTEN_PID=");
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    char reversed[20];
    int n = 0;
    // Digits come out last first: pid 4071 gives 1, 7, 0, 4, which the next loop turns round.
    for (pid_t self = ::getpid(); self > 0; self /= 10) reversed[n++] = static_cast<char>('0' + self % 10);
    for (int i = 0; i < n; ++i) pidDigits[i] = reversed[n - 1 - i];
    // Appending keeps the lines of earlier servers that used the same log.
    int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::dup2(socket.fd(), 3);
    ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ActivatedServer::~ActivatedServer() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ActivatedServer::signal(int number) const { ::kill(pid_, number); }

std::optional<int> ActivatedServer::waitExit(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    // A child can be reaped only once, so the result is kept in status_ and later calls return it
    // without waiting.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      if (WIFEXITED(status)) {
        status_ = WEXITSTATUS(status);
      } else {
        // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
        status_ = -1;
        signal_ = WTERMSIG(status);
      }
      break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::vector<std::string> logMessages(const std::string& logPath) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::ifstream in(logPath);
  std::vector<std::string> result;
  std::string text;
  std::smatch m;
  while (std::getline(in, text)) result.push_back(std::regex_match(text, m, line) ? std::string(m[1]) : text);
  return result;
}

TemporaryFile::TemporaryFile(const std::string& name) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Test name and pid keep tests and parallel runs apart; a running test is required, as test is
  // null outside one.
  path_ = ::testing::TempDir() + "dhgreet-" + test->test_suite_name() + "-" + test->name() + "-" +
          std::to_string(::getpid()) + "-" + name;
  std::remove(path_.c_str());
}

TemporaryFile::~TemporaryFile() { std::remove(path_.c_str()); }

}  // namespace dhgreet::testing
