#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dhgreet::testing {
namespace {

constexpr const char* modulusDigits =
    "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF36A841D54321F13366C12"
    "98EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759B363D250886B5CA1A20D25B7F85D5937474682"
    "4111245124";

using Clock = std::chrono::steady_clock;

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

Bytes cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

const mpz_class& testModulus() {
  static const mpz_class p(modulusDigits, 16);
  return p;
}

Bytes encode96(const mpz_class& x) {
  Bytes out(96, 0);
  std::size_t count = 0;
  std::vector<std::uint8_t> raw((mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8 + 1);
  mpz_export(raw.data(), &count, 1, 1, 1, 0, x.get_mpz_t());
  EXPECT_LE(count, 96u);
  if (count > 96) return out;
  std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(count), out.end() - static_cast<std::ptrdiff_t>(count));
  return out;
}

mpz_class decode(const Bytes& bytes) {
  mpz_class x;
  mpz_import(x.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return x;
}

std::string decimal(const mpz_class& x) { return x.get_str(10); }

std::string hex(const Bytes& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) std::snprintf(buf, sizeof buf, "%02x", b), out += buf;
  return out;
}

Bytes keyFor(const mpz_class& s) {
  Bytes encoded = encode96(s), digest(32);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(encoded.data(), encoded.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  digest.resize(16);
  return digest;
}

Bytes cbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& sealed) { return cbc(key, iv, sealed, false); }
Bytes cbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) { return cbc(key, iv, plain, true); }

Bytes expectedGreeting() {
  static const std::uint8_t text[16] = {0x46, 0xC3, 0xA9, 0x6C, 0x69, 0x63, 0x69, 0x74,
                                        0x61, 0x74, 0x69, 0x6F, 0x6E, 0x73, 0x20, 0x21};
  Bytes g(32, 0);
  for (std::size_t i = 0; i < 16; ++i) g[i] = text[i];
  return g;
}

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(outFd_);
  ::close(errFd_);
}

void Process::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(limit.count()));
  readAvailable(outFd_, &out_);
  readAvailable(errFd_, &err_);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= end) break;
    pump(10ms);
  }
  pump(0ms);
  return status_;
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Process p(path, args);
  ProgramRun run;
  run.status = p.waitExit(limit).value_or(-1);
  run.out = p.out();
  run.err = p.err();
  return run;
}

bool listening(unsigned short port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

Server::Server(std::vector<std::string> extraArgs) : port_(freePort()) {
  std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_.emplace(DHGREETD_PATH, args);
  auto end = Clock::now() + 10s;
  while (!listening(port_) && Clock::now() < end) std::this_thread::sleep_for(5ms);
  if (!listening(port_)) ADD_FAILURE() << "dhgreetd did not start listening on " << port_;
}

std::vector<std::string> Server::messages(std::size_t count, std::chrono::milliseconds limit) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  auto end = Clock::now() + limit;
  std::vector<std::string> result;
  for (;;) {
    process_->pump(0ms);
    result.clear();
    std::istringstream in(process_->err());
    std::string text;
    while (std::getline(in, text)) result.push_back(text);
    if (result.size() >= count || Clock::now() >= end) break;
    process_->pump(20ms);
  }
  for (std::string& text : result) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "log line without date and time: " << text;
      continue;
    }
    text = m[1];
  }
  return result;
}

Connection::Connection(unsigned short port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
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

bool Connection::closedByPeer() {
  std::uint8_t byte;
  ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Connection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Connection::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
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
  if (x.reply.size() != 144) return x;
  x.B = decode(Bytes(x.reply.begin(), x.reply.begin() + 96));
  x.iv.assign(x.reply.begin() + 96, x.reply.begin() + 112);
  x.sealed.assign(x.reply.begin() + 112, x.reply.end());
  if (!publicValue) {
    mpz_powm(x.s.get_mpz_t(), x.B.get_mpz_t(), x.a.get_mpz_t(), p.get_mpz_t());
    x.key = keyFor(x.s);
    x.plain = cbcDecrypt(x.key, x.iv, x.sealed);
  }
  return x;
}

}  // namespace dhgreet::testing
