/*
 * Runs dhgreetd as a child process and plays its clients. The LoggedServer constructor starts the
 * child with its standard error appended to a temporary file; the log methods reread that whole
 * file on each call, and the measurements read /proc under the child's pid, so both watch the
 * server from outside. On the client side, makeClientKey draws the half whose A is sent, and
 * replyDecrypts needs the same ClientKey to open the reply. queueClients and greeted split these
 * two steps, so that many connections can wait in between.
 */
#include "served.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string, which residentKb turns into -1.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

LoggedServer::LoggedServer(std::vector<std::string> extraArgs, int nofile) {
  char path[] = "/tmp/dhgreetd-log-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  logPath_ = path;
  port_ = listenOnFreePort(
      process_,
      [&](unsigned short port) {
        ::truncate(logPath_.c_str(), 0);  // a start on a taken port logged "Listen:"
        // The shell and prlimit exec the server, so the child's pid is the server's.
        std::string command = "exec ";
        if (nofile > 0) command += "prlimit --nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile) + " ";
        command += std::string("'") + DHGREETD_PATH + "' -addr 127.0.0.1:" + std::to_string(port);
        for (const std::string& arg : extraArgs) command += " '" + arg + "'";
        command += " 2>>'" + logPath_ + "'";
        process_.emplace("/bin/sh", std::vector<std::string>{"-c", command});
      },
      [&] { return logText().find("Listen:") != std::string::npos; });
  if (port_ == 0) ADD_FAILURE() << "dhgreetd did not start listening: " << logText();
}

LoggedServer::~LoggedServer() {
  // Members are destroyed only after this body, so without the reset the file would be unlinked
  // while the Process still existed.
  process_.reset();
  ::unlink(logPath_.c_str());
}

bool LoggedServer::running() { return !process_->waitExit(0ms).has_value(); }

std::string LoggedServer::logText() const { return readFile(logPath_); }

std::vector<std::string> LoggedServer::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(logText());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::size_t LoggedServer::waitForLines(const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    std::size_t n = countContaining(logLines(), text);
    // The count comes before the look at the clock, so even a limit of 0 reads the log once; on
    // timeout the result is below count.
    if (n >= count || Clock::now() >= end) return n;
    std::this_thread::sleep_for(20ms);
  }
}

long LoggedServer::residentKb() const {
  std::istringstream in(readFile("/proc/" + std::to_string(pid()) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double LoggedServer::cpuSeconds() const {
  std::string stat = readFile("/proc/" + std::to_string(pid()) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or parentheses, so splitting
  // starts after the last ')' and the blank behind it.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  // After the name: state, then fields 4..13, then utime and stime.
  std::string field;
  for (int i = 3; i <= 13; ++i) in >> field;
  long user = 0, system = 0;
  in >> user >> system;
  // Both are in clock ticks: at 100 ticks a second, 180 user and 70 system make 2.5 s.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t LoggedServer::openDescriptors() const {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

bool raiseOwnDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted;
}

QueuedClients queueClients(unsigned short port, std::size_t idle, std::size_t speaking,
                           std::chrono::milliseconds timeout) {
  QueuedClients clients;
  const std::size_t total = idle + speaking;
  for (std::size_t i = 0; i < total; ++i) {
    clients.connections.push_back(std::make_unique<Connection>(port, timeout));
    // Connection i stays idle when the speakers so far already fill their share of the first i +
    // 1. With 3 idle and 2 speaking, total is 5: i = 0 tests 0 >= 2 and speaks, i = 1 tests 5 >= 4
    // and idles, i = 2 tests 5 >= 6 and speaks, and the last two idle.
    if (clients.speaking.size() * total >= (i + 1) * speaking) continue;
    clients.keys.push_back(makeClientKey());
    clients.speaking.push_back(i);
    if (!clients.connections.back()->send(clients.keys.back().A)) ADD_FAILURE() << "sending A failed";
  }
  return clients;
}

std::size_t greeted(QueuedClients& clients) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < clients.speaking.size(); ++k)
    count += replyDecrypts(clients.keys[k], clients.connections[clients.speaking[k]]->readAll());
  return count;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

ClientKey makeClientKey() {
  Bytes secret(96);
  RAND_bytes(secret.data(), 96);
  ClientKey key;
  key.a = decode(secret);
  mpz_class A, two = 2;
  mpz_powm(A.get_mpz_t(), two.get_mpz_t(), key.a.get_mpz_t(), testModulus().get_mpz_t());
  key.A = encode96(A);
  return key;
}

bool replyDecrypts(const ClientKey& key, const Bytes& reply) {
  // 96 bytes of B, 16 of IV and 16 of ciphertext; the check also keeps the slices below within the
  // reply.
  if (reply.size() != 144) return false;
  mpz_class B = decode(Bytes(reply.begin(), reply.begin() + 96)), s;
  // B^a and A^b are both 2^(ab) mod p, so each side can derive the same key.
  mpz_powm(s.get_mpz_t(), B.get_mpz_t(), key.a.get_mpz_t(), testModulus().get_mpz_t());
  Bytes iv(reply.begin() + 96, reply.begin() + 112), sealed(reply.begin() + 112, reply.end());
  return cbcDecrypt(keyFor(s), iv, sealed) == expectedGreeting();
}

std::string replyB(const Bytes& reply) {
  return decimal(decode(Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(96, reply.size()))));
}

bool linesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& patterns, std::string* bad) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::regex> compiled;
  for (const std::string& p : patterns) compiled.emplace_back(p);
  for (const std::string& line : lines) {
    std::smatch m;
    bool ok = std::regex_search(line, m, prefix) && m.position(0) == 0;
    if (ok) {
      std::string message = m.suffix();
      ok = false;
      // With no patterns ok stays false and the first line is reported; with no lines the function
      // returns true and leaves *bad alone.
      for (const std::regex& r : compiled) ok = ok || std::regex_match(message, r);
    }
    if (!ok) {
      *bad = line;
      return false;
    }
  }
  return true;
}

}  // namespace dhgreet::testing
