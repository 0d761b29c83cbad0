// The real dhgreetd with its standard error failing under it: a
// non-blocking pipe that nobody reads (EAGAIN), /dev/full and a full tmpfs
// (ENOSPC), a pipe whose reader went away (EPIPE) and a descriptor open
// only for reading (EBADF). Each line the sessions log is written whole or
// counted, in dhgreet_log_lines_dropped_total and in the "Log: N lines
// dropped" line that comes next where one can be written; no line is cut;
// the server serves on and drains to status 0.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "served.h"

namespace dhgreet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// dhgreetd on 127.0.0.1, its standard error redirected by `redirect` (a
// shell redirection of descriptor 2), its metrics endpoint on a port of
// its own.
class RedirectedServer {
 public:
  RedirectedServer(const std::string& redirect, const std::vector<std::string>& args = {}) {
    port_ = listenOnFreePort(
        process_,
        [&](unsigned short port) {
          metricsPort_ = DHGREET_TEST_METRICS ? freePort() : 0;
          std::string command = "exec '" + std::string(DHGREETD_PATH) + "' -addr=127.0.0.1:" + std::to_string(port);
          for (const std::string& arg : args) command += " '" + arg + "'";
          command += " " + redirect;
          if (metricsPort_ != 0) ::setenv("DHGREETD_METRICS", ("127.0.0.1:" + std::to_string(metricsPort_)).c_str(), 1);
          process_.emplace("/bin/sh", std::vector<std::string>{"-c", command});
          ::unsetenv("DHGREETD_METRICS");
        },
        [] { return true; });  // its log may be out of sight: an end before listening is a taken port
    if (port_ == 0) ADD_FAILURE() << "dhgreetd did not start listening";
  }

  unsigned short port() const { return port_; }
  Process& process() { return *process_; }

  // `count` sessions of four clients at a time, every one greeted.
  void serve(std::size_t count) {
    const ProgramRun run = runProgram(DHGREET_BENCH_PATH, {"-addr=127.0.0.1:" + std::to_string(port_), "-n",
                                                           std::to_string(count), "-c", "4", "-verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(std::to_string(count) + " handshakes in ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\nfailures: none\n"), std::string::npos) << run.out;
  }

  // dhgreet_log_lines_dropped_total once it is at least `atLeast` (or 5 s
  // have passed): the log's writer counts a failed batch when it writes
  // it. Without the endpoint, `fallback`.
  std::uint64_t droppedCounter(std::uint64_t atLeast, std::uint64_t fallback) {
    if (metricsPort_ == 0) return fallback;
    std::uint64_t value = 0;
    for (auto end = Clock::now() + 5s;;) {
      value = static_cast<std::uint64_t>(
          metricValue(scrapeMetrics(metricsPort_), "dhgreet_log_lines_dropped_total").value_or(0));
      if (value >= atLeast || Clock::now() >= end) return value;
      std::this_thread::sleep_for(20ms);
    }
  }

  // SIGTERM drains to status 0, however the log fails.
  void drain() {
    const auto start = Clock::now();
    ::kill(process_->pid(), SIGTERM);
    EXPECT_EQ(process_->waitExitUnread(10s), 0);
    EXPECT_LT(Clock::now() - start, 5s);
  }

 private:
  std::optional<Process> process_;
  unsigned short port_ = 0, metricsPort_ = 0;
};

// What a reader found in the log: its lines, each whole and of a session's
// kinds or a report of drops.
struct ReadLog {
  std::uint64_t lines = 0;     // the sessions' lines
  std::uint64_t reported = 0;  // the sum of the reports' N
  std::uint64_t reports = 0;
};

ReadLog parseLog(const std::string& text) {
  static const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (B: \d+|A: \d+|Secret b \d+|s: \d+|Key: [0-9a-f]{32}|Log: (\d+) lines? dropped)$)");
  ReadLog log;
  std::istringstream in(text);
  for (std::string one; std::getline(in, one);) {
    std::smatch m;
    if (!std::regex_match(one, m, line)) {
      ADD_FAILURE() << "not a whole line: " << one.substr(0, 200);
      continue;
    }
    if (m[2].matched) {
      log.reported += std::stoull(m[2]);
      ++log.reports;
    } else {
      ++log.lines;
    }
  }
  if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "the log ends within a line";
  return log;
}

// A pipe whose write end becomes the server's standard error (the shell
// inherits it and moves it to 2; closeWrite() then closes this process's).
// The read end stays this process's alone.
class LogPipe {
 public:
  LogPipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    ::fcntl(ends_[1], F_SETFD, 0);
  }
  ~LogPipe() {
    closeRead();
    closeWrite();
  }
  std::string redirect() const { return "2>&" + std::to_string(ends_[1]) + " " + std::to_string(ends_[1]) + ">&-"; }
  void setWriteNonBlocking() { ::fcntl(ends_[1], F_SETFL, ::fcntl(ends_[1], F_GETFL) | O_NONBLOCK); }
  void closeWrite() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }
  void closeRead() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
  // Reads until nothing has come for 500 ms (10 s at most).
  std::string readQuiet() { return readUntilQuiet(ends_[0], 500ms); }

 private:
  int ends_[2] = {-1, -1};
};

// A session logs one line, or five under -verbose (A, Secret b, B, s, Key).
constexpr std::uint64_t verboseLines = 5;

TEST(FailingLog, ANonBlockingPipeThatNobodyReadsLosesOnlyWholeCountedLines) {
  struct Case {
    bool verbose;
    std::size_t sessions;
  };
  // Plain, 600 sessions are 150 KB of log: more than the pipe holds (a
  // writer that gave up at EAGAIN lost the rest, with a line cut), less
  // than the buffer. Verbose, a session logs some 1,080 bytes: 6,000 are
  // 6.5 MB, well over both (4,000, 4.3 MB, were within a few lines of
  // fitting the 4 MiB buffer and the pipe, and sometimes did).
  for (const Case c : {Case{false, 600}, Case{true, 6000}}) {
    SCOPED_TRACE(c.verbose ? "verbose" : "plain");
    LogPipe pipe;
    pipe.setWriteNonBlocking();
    RedirectedServer server(pipe.redirect(), c.verbose ? std::vector<std::string>{"-verbose"} : std::vector<std::string>{});
    pipe.closeWrite();
    server.serve(c.sessions);
    const std::uint64_t logged = c.sessions * (c.verbose ? verboseLines : 1);
    const ReadLog log = parseLog(pipe.readQuiet());
    std::printf("non-blocking pipe, %s: %llu lines logged, %llu read whole, %llu reported dropped\n",
                c.verbose ? "verbose" : "plain", static_cast<unsigned long long>(logged),
                static_cast<unsigned long long>(log.lines), static_cast<unsigned long long>(log.reported));
    EXPECT_EQ(log.lines + log.reported, logged);
    EXPECT_EQ(server.droppedCounter(log.reported, log.reported), log.reported);
    if (c.verbose) {
      EXPECT_GT(log.reported, 0u);
    } else {
      EXPECT_EQ(log.reported, 0u);
    }
    server.drain();
  }
}

TEST(FailingLog, EveryLineThatCannotBeWrittenIsCounted) {
  struct Case {
    const char* name;
    std::string redirect;
  };
  const Case cases[] = {
      {"/dev/full (ENOSPC)", "2>/dev/full"},
      {"open only for reading (EBADF)", "2</dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectedServer server(c.redirect);
    server.serve(300);
    EXPECT_EQ(server.droppedCounter(300, 300), 300u);
    // More drops come to the same count.
    server.serve(100);
    EXPECT_EQ(server.droppedCounter(400, 400), 400u);
    server.drain();
  }
}

TEST(FailingLog, AfterTheReaderWentAwayEveryLineIsCounted) {
  LogPipe pipe;
  RedirectedServer server(pipe.redirect());
  pipe.closeWrite();
  server.serve(50);
  const ReadLog read = parseLog(pipe.readQuiet());
  EXPECT_EQ(read.lines, 50u);
  EXPECT_EQ(read.reported, 0u);
  pipe.closeRead();  // EPIPE from here (SIGPIPE is ignored)
  server.serve(200);
  EXPECT_EQ(server.droppedCounter(200, 200), 200u);
  server.drain();
}

// A tmpfs of its own, removed with what it holds at the end; not mounted
// where this process may not mount.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    char path[] = "/tmp/dhgreetd-tmpfs-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    path_ = path;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
      error_ = std::strerror(errno);
      ::rmdir(path_.c_str());
      path_.clear();
    }
  }
  ~SmallTmpfs() {
    if (path_.empty()) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  bool mounted() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_, error_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The disk fills within a line, which waits there until there is room
// again and is then finished, before the report and the lines after it.
TEST(FailingLog, AFullDiskCountsWhatItLosesAndFinishesTheLineItCut) {
  SmallTmpfs disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of its own here: " << disk.error();
  // 200 KiB of the 256 taken, so that the log has some 56 KiB.
  const std::string filler = disk.file("filler");
  std::ofstream(filler, std::ios::binary) << std::string(200 * 1024, 'x');
  const std::string logPath = disk.file("dhgreetd.log");
  RedirectedServer server("2>>'" + logPath + "'");
  server.serve(600);  // 150 KB of log
  // What the disk took: whole lines, and perhaps the start of one that
  // waits to be finished; every other line is counted. Read again until
  // the writer has had every line.
  std::uint64_t kept = 0, cut = 0, dropped = 0;
  for (auto end = Clock::now() + 5s;; std::this_thread::sleep_for(20ms)) {
    const std::string full = readFile(logPath);
    kept = static_cast<std::uint64_t>(std::count(full.begin(), full.end(), '\n'));
    cut = !full.empty() && full.back() != '\n';
    dropped = server.droppedCounter(0, 600 - kept - cut);
    if (kept + cut + dropped == 600 || Clock::now() >= end) break;
  }
  EXPECT_EQ(kept + cut + dropped, 600u);
  EXPECT_GT(dropped, 0u);

  // Room again: the rest of the cut line, the report and the next line
  // come out.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  server.serve(1);
  std::string text;
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    text = readFile(logPath);
    const std::size_t lastLine = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
    if (!text.empty() && text.back() == '\n' && text.find(" Log: ") != std::string::npos &&
        text.find(" B: ", lastLine == std::string::npos ? 0 : lastLine) != std::string::npos)
      break;
  }
  const ReadLog log = parseLog(text);
  std::printf("full tmpfs: of 600 lines %llu whole, %llu cut, %llu dropped; with room again %llu whole lines, "
              "%llu reported dropped\n",
              static_cast<unsigned long long>(kept), static_cast<unsigned long long>(cut),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(log.lines),
              static_cast<unsigned long long>(log.reported));
  EXPECT_EQ(log.lines + log.reported, 601u);
  EXPECT_EQ(log.reports, 1u);
  EXPECT_EQ(log.reported, dropped);
  EXPECT_EQ(server.droppedCounter(dropped, dropped), dropped);
  server.drain();
}

}  // namespace
}  // namespace dhgreet::testing
