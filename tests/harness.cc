/*
 * Starts the server and client programs as child processes, finds ports for them, and talks to
 * them over loopback as an independent client. A Process forks the child and collects its output
 * through pipes. Server builds on it, using freePort and listenOnFreePort to start the child and
 * /proc to see when it listens, so that waiting opens no connection. Connection and exchangeWith
 * then carry the tests' own traffic. Output is gathered only while a test calls pump, waitExit or
 * something built on them, so a child left alone for long can block on a full pipe.
 */
#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Appends until a read finds nothing, hits end of file or fails. The descriptor must be
// non-blocking, or the last read would wait for the child to write more.
void readAvailable(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

// The environment is read once, at the first call; changing the variable later has no effect. An
// empty variable counts as unset.
const std::string& serverProgram() {
  static const std::string program = [] {
    const char* given = std::getenv("DHGREET_TEST_SERVER");
    return std::string(given != nullptr && *given != 0 ? given : DHGREETD_PATH);
  }();
  return program;
}

bool foreignServer() { return serverProgram() != DHGREETD_PATH; }

const std::string& clientProgram() {
  static const std::string program = [] {
    const char* given = std::getenv("DHGREET_TEST_CLIENT");
    return std::string(given != nullptr && *given != 0 ? given : DHGREET_PATH);
  }();
  return program;
}

bool foreignClient() { return clientProgram() != DHGREET_PATH; }

// The drain program gets the port as its single argument, and a non-zero status from it fails the
// test. An empty variable counts as unset and leads to SIGTERM.
void requestDrain(Process& process, unsigned short port) {
  const char* drain = std::getenv("DHGREET_TEST_DRAIN");
  if (drain == nullptr || *drain == 0) {
    ::kill(process.pid(), SIGTERM);
    return;
  }
  ProgramRun run = runProgram(drain, {std::to_string(port)});
  EXPECT_EQ(run.status, 0) << drain << ": " << run.err;
}

namespace {

// A descriptor closed when it goes.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, and the second close could hit one opened since.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

// True when a socket of `family` binds `port` on the wildcard address
// without SO_REUSEADDR: then no socket of that family uses the port on any
// address, listening, connected or in TIME-WAIT. Where the system has no
// IPv6 there is nothing of it to collide with.
bool bindable(int family, unsigned short port) {
  // This socket never listens and is closed on every return, so the port is free again for the
  // program about to be started.
  OwnedFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  const int only = 1;  // the IPv4 side is checked on its own
  if (::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  return ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Picks at random among the candidate ports and returns the first that both families can bind. On
// failure it records a test failure and returns 0, which callers must check.
unsigned short freePort() {
  // The kernel's range for outgoing connections, and below it from 10000
  // (or from 1024 where the range starts lower); above it where the room
  // below is smaller.
  int low = 32768, high = 60999;
  // A failed extraction can leave zero or half a range in the variables, so both are set again.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low >> high) || low > high)
    low = 32768, high = 60999;
  // With the usual 32768 this gives 10000 to 32767. A range starting at 1024 gives 1024 to 1023,
  // which is empty and leaves the choice to the next line.
  int first = low > 11024 ? 10000 : 1024, last = low - 1;
  // For the range 1024-60999 the room below is -1 and the room above 4536, so 61000 to 65535 is
  // used. A range reaching 65535 leaves nothing above either, and the check below reports it.
  if (65535 - high > last - first) first = high + 1, last = 65535;
  if (first > last) {
    ADD_FAILURE() << "no port outside the ephemeral range " << low << "-" << high;
    return 0;
  }

  // Shared by all calls in this process, hence the lock. Another test program running at the same
  // time has its own set, so two of them can still pick the same port.
  static std::mutex lock;
  static std::set<unsigned short> handedOut;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> held(lock);
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<unsigned short>(pick(random));
    if (handedOut.count(port) != 0 || !bindable(AF_INET, port) || !bindable(AF_INET6, port)) continue;
    handedOut.insert(port);
    return port;
  }
  ADD_FAILURE() << "no free port in " << first << "-" << last;
  return 0;
}

// `start` must leave a Process in `process`, which is dereferenced right after it. After a failure
// the last child stays there, so the caller can show its standard error.
unsigned short listenOnFreePort(std::optional<Process>& process, const std::function<void(unsigned short port)>& start,
                                const std::function<bool()>& portTaken) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned short port = freePort();
    if (port == 0) return 0;
    start(port);
    if (awaitListener(*process, port)) return port;
    // Besides testing for the exit, this call reads the child's remaining output, which the next
    // line searches for the reason.
    if (!process->waitExit(0ms)) return 0;  // still running, not listening
    // An exit for another reason would only repeat itself on a new port, so it ends the attempts.
    if (portTaken ? !portTaken() : process->err().find("Listen:") == std::string::npos) return 0;
  }
  return 0;
}

std::string readUntilQuiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buffer[65536];
  // Each arrival restarts the quiet period, but the limit runs from the start. With 200 ms of
  // quiet and a limit of 10 s, a byte every 100 ms keeps this reading for the full 10 s. End of
  // file counts as quiet too.
  for (auto lastData = Clock::now(), end = lastData + limit; Clock::now() - lastData < quiet && Clock::now() < end;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      lastData = Clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `exec` closes on exec: until it reads end of file the child may still
  // hold this process's descriptors (a listener of the test's own would
  // look like the child's), so the constructor returns only after it.
  int out[2], err[2], exec[2];
  // Close-on-exec keeps these descriptors out of the program and out of other children. The dup2
  // copies on 1 and 2 do not inherit the flag and so survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(exec, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A child that reads its standard input gets end of file at once instead of waiting on the
    // test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec[1]);
  char ignored;
  // Nothing is ever written to this pipe. The read ends when the child's copy of the write end
  // closes, either by a successful exec or by _exit(127), so a program that could not be run shows
  // up later as status 127.
  while (::read(exec[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(exec[0]);
  outFd_ = out[0];
  errFd_ = err[0];
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

// A child already reaped is not signalled, since its pid may by now belong to another process. The
// waitpid after the kill leaves no zombie.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(outFd_);
  ::close(errFd_);
}

void Process::pump(std::chrono::milliseconds limit) {
  // The poll returns early when either pipe has data or has been closed by the child, so `limit`
  // is an upper bound and not a pause.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(limit.count()));
  readAvailable(outFd_, &out_);
  readAvailable(errFd_, &err_);
}

// Keeps emptying the pipes while it waits, so a child with much output is not stuck writing. A
// limit of 0 checks once; running out of time leaves the child running.
std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!reap()) {
    if (Clock::now() >= end) break;
    pump(10ms);
  }
  // Fetches what the child wrote between the last pump and its end.
  pump(0ms);
  return status_;
}

// A child that writes more than its pipes hold blocks and is then not seen to end within the
// limit.
std::optional<int> Process::waitExitUnread(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!reap() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return status_;
}

bool Process::reap() {
  // waitpid reports a child's end only once, so the first answer is kept.
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else {
    // Exit statuses lie between 0 and 255, so -1 cannot be mistaken for one.
    status_ = -1;
    signal_ = WTERMSIG(status);
  }
  return true;
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Process p(path, args);
  ProgramRun run;
  // -1 stands for a timeout as well as for death by a signal. After a timeout the child is killed
  // when `p` goes out of scope.
  run.status = p.waitExit(limit).value_or(-1);
  run.out = p.out();
  run.err = p.err();
  return run;
}

std::vector<ListenerEntry> listenersOn(unsigned short port) {
  char wanted[8];
  // The tables print ports as four upper-case hex digits: 8080 becomes ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<ListenerEntry> entries;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // `queues` holds two hex numbers joined by a colon; "00000000:00000003" gives a queued count
      // of 3 below.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is a listening socket. Comparing the last five characters works for both tables,
      // whose addresses differ in length.
      if (state != "0A" || local.size() <= 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
      // For a listener, rx_queue is the number of connections not yet accepted.
      entries.push_back({inode, static_cast<unsigned>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16))});
    }
  }
  return entries;
}

bool listening(unsigned short port) { return !listenersOn(port).empty(); }

// Matches the inodes of the listeners with the links in the process's fd directory. If that
// directory cannot be opened, for instance because the process is gone, the answer is false.
bool listeningBy(pid_t pid, unsigned short port) {
  std::vector<ListenerEntry> listeners = listenersOn(port);
  if (listeners.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    char target[64];
    ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // The entries "." and ".." are not links and end up here, as does a descriptor closed since it
    // was listed.
    if (n <= 0) continue;
    // readlink writes no terminator; the size passed to it left room for this one.
    target[n] = 0;
    for (const ListenerEntry& listener : listeners) found = found || std::string(target) == "socket:[" + listener.inode + "]";
  }
  ::closedir(fds);
  return found;
}

bool awaitListener(Process& process, unsigned short port, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (listeningBy(process.pid(), port) || (foreignServer() && listening(port))) return true;
    // This also drains the child's pipes on every round, so start-up output cannot block it.
    if (process.waitExit(0ms)) return false;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a listener that appeared during the final sleep.
  return listeningBy(process.pid(), port) || (foreignServer() && listening(port));
}

Server::Server(std::vector<std::string> extraArgs) {
  // The function may run up to five times, so it builds the arguments anew for each port, and
  // emplace first destroys the child that failed.
  port_ = listenOnFreePort(process_, [&](unsigned short port) {
    std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_.emplace(serverProgram(), args);
  });
  if (port_ == 0) ADD_FAILURE() << "dhgreetd did not start listening: " << (process_ ? process_->err() : "");
}

std::vector<std::string> Server::messages(std::size_t count, std::chrono::milliseconds limit) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  auto end = Clock::now() + limit;
  std::vector<std::string> result;
  for (;;) {
    process_->pump(0ms);
    // The lines are split afresh from the whole output each round, since the last one may have
    // been incomplete before.
    result.clear();
    std::istringstream in(process_->err());
    std::string text;
    while (std::getline(in, text)) result.push_back(text);
    // On a timeout fewer than `count` lines are returned without a failure, so callers check the
    // size.
    if (result.size() >= count || Clock::now() >= end) break;
    process_->pump(20ms);
  }
  for (std::string& text : result) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "log line without date and time: " << text;
      continue;
    }
    // The match refers into `text`; the message is copied out to a string of its own before `text`
    // is replaced.
    text = m[1];
  }
  return result;
}

Connection::Connection(unsigned short port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because on Linux the send time limit also bounds connect.
  setTimeout(timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
}

Connection::~Connection() { close(); }

void Connection::setTimeout(std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 µs. A timeout of 0 means no limit to the kernel.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, such as the destructor's after reset().
  fd_ = -1;
}

bool Connection::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes Connection::read(std::size_t count) {
  Bytes out(count);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A result shorter than `count` is the caller's only sign of an early end, an error or a
  // timeout.
  out.resize(got);
  return out;
}

Bytes Connection::readAll() {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Consumes a byte if one is waiting and then returns false; a timeout returns false as well.
bool Connection::closedByPeer() {
  std::uint8_t byte;
  ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Connection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Connection::reset() {
  // Lingering for zero seconds makes the close below discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::string scrapeMetrics(unsigned short port) {
  Connection connection(port);
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  connection.send(Bytes(request.begin(), request.end()));
  const Bytes reply = connection.readAll();
  return std::string(reply.begin(), reply.end());
}

std::optional<double> metricValue(const std::string& metrics, const std::string& name) {
  // The newline and the space tie the match to a whole name at the start of a line: "x" matches
  // neither "x_total 5" nor "# TYPE x counter".
  const std::string lead = "\n" + name + " ";
  const std::size_t at = metrics.find(lead);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(metrics.c_str() + at + lead.size(), nullptr);
}

Exchange exchangeWith(unsigned short port, std::optional<mpz_class> publicValue) {
  const mpz_class& p = testModulus();
  Exchange x;
  if (publicValue) {
    x.A = *publicValue;
  } else {
    Bytes secret(96);
    RAND_bytes(secret.data(), 96);
    x.a = decode(secret);
    mpz_class two = 2;
    mpz_powm(x.A.get_mpz_t(), two.get_mpz_t(), x.a.get_mpz_t(), p.get_mpz_t());
  }
  Connection c(port);
  c.send(encode96(x.A));
  x.reply = c.readAll();
  // A full reply is 96 bytes of B, 16 of IV and 32 of sealed greeting. For any other length only
  // `reply` and the values sent are filled in.
  if (x.reply.size() != 144) return x;
  x.B = decode(Bytes(x.reply.begin(), x.reply.begin() + 96));
  x.iv.assign(x.reply.begin() + 96, x.reply.begin() + 112);
  x.sealed.assign(x.reply.begin() + 112, x.reply.end());
  // For a given A the exponent is not known, so `s`, `key` and `plain` keep their initial values.
  if (!publicValue) {
    mpz_powm(x.s.get_mpz_t(), x.B.get_mpz_t(), x.a.get_mpz_t(), p.get_mpz_t());
    x.key = keyFor(x.s);
    x.plain = cbcDecrypt(x.key, x.iv, x.sealed);
  }
  return x;
}

}  // namespace dhgreet::testing
