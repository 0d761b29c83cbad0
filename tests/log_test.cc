// The log's lines: their composition from values and their time stamps;
// and the log written in the background: a reader that stops reading
// blocks nobody, whole lines are dropped and counted once the buffer is
// full, and what was kept comes out whole and in order when reading
// resumes.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/group.h"
#include "harness.h"
#include "util/log.h"

namespace dhgreet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe that the log writes to, and that is read only when asked; the log
// goes back to standard error at the end.
class LogPipe {
 public:
  LogPipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    setLogDescriptor(ends_[1]);
  }
  ~LogPipe() {
    setLogDescriptor(2);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // Reads everything until nothing more comes for `quiet`.
  std::string drain(std::chrono::milliseconds quiet) { return ::dhgreet::testing::readUntilQuiet(ends_[0], quiet); }

 private:
  int ends_[2] = {-1, -1};
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the log ends within a line";
  return lines;
}

// Each kind of value as std::to_string and the error's description give
// it, joined by blanks (a fatal message: a blank only between two values
// that are not text); a line longer than the thread's buffer too.
TEST(LogLines, ValuesComposeAsTheirTexts) {
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const std::string description = describe(refused);
  const std::string longText(3000, 'y');
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string message;
  };
  const Case cases[] = {
      {"text and an error", [&] { log("Read(ya): ", refused); }, "Read(ya):  " + description},
      {"an error alone", [&] { log(refused); }, description},
      {"numbers", [] { log("n", -5, 0u, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()); },
       "n -5 0 " + std::to_string(std::numeric_limits<std::int64_t>::min()) + " " +
           std::to_string(std::numeric_limits<std::uint64_t>::max())},
      {"bool and char as numbers", [] { log(true, 'A', static_cast<unsigned char>(200)); }, "1 65 200"},
      {"a decimal", [] { log("B:", toDecimal(modulus)); }, "B: " + std::string(toDecimal(modulus).view())},
      {"std::string and string_view", [] { log(std::string("a b"), std::string_view("c")); }, "a b c"},
      {"fatal", [&] { logFatal("Listen:", refused); }, "Listen:" + description},
      {"fatal values", [&] { logFatal("x", 1, 2, "y", refused); }, "x1 2y" + description},
      {"longer than the thread's buffer", [&] { log("long", longText, 7); }, "long " + longText + " 7"},
      {"an empty line", [] { log(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogPipe pipe;
    c.write();
    const std::string text = pipe.drain(20ms);
    ASSERT_GE(text.size(), 21u);
    EXPECT_EQ(text.substr(20), c.message + "\n");
  }
}

// The stamp is the local time of the call, "YYYY/MM/DD HH:MM:SS ", and a
// line of the next second has the next second's.
TEST(LogLines, TheStampIsTheLocalTimeOfEachLine) {
  auto format = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local));
  };
  LogPipe pipe;
  std::vector<std::pair<std::string, std::string>> bounds;  // the clock before and after each line
  for (int i = 0; i < 2; ++i) {
    const std::time_t before = std::time(nullptr);
    log("x");
    bounds.emplace_back(format(before), format(std::time(nullptr)));
    if (i == 1) break;
    // Into the next second, at most a second away.
    const auto deadline = Clock::now() + 1100ms;
    while (std::time(nullptr) == before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> lines = splitLines(pipe.drain(20ms));
  ASSERT_EQ(lines.size(), bounds.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string stamp = lines[i].substr(0, 20);
    EXPECT_TRUE(stamp == bounds[i].first || stamp == bounds[i].second) << bounds[i].first << "or " << bounds[i].second;
    if (i > 0) {
      EXPECT_NE(stamp, lines[i - 1].substr(0, 20));
    }
  }
}

TEST(BackgroundLog, AStalledReaderBlocksNobodyAndLosesOnlyWholeCountedLines) {
  LogPipe pipe;
  const std::uint64_t droppedBefore = droppedLogLines();
  // 16 KiB of buffer behind the pipe's 64 KiB, and lines of about 100
  // bytes, from four threads as sessions would log them.
  startBackgroundLog(16 * 1024);
  constexpr int threads = 4, perThread = 2000;
  const std::string padding(64, 'x');
  // First the pipe fills, at a pace the writer keeps up with: 1,000 lines
  // are 100 KB.
  for (int i = 0; i < 1000; ++i) {
    log("line", threads, i, padding);
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  std::atomic<long> slowestCallUs{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        auto start = Clock::now();
        log("line", t, i, padding);
        long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        long seen = slowestCallUs.load();
        while (us > seen && !slowestCallUs.compare_exchange_weak(seen, us)) {
        }
      }
    });
  for (std::thread& t : loggers) t.join();
  // Nobody has read: the writer is stuck, and its stop gives up in time.
  auto stopStart = Clock::now();
  EXPECT_FALSE(stopBackgroundLog(100ms));
  EXPECT_LT(Clock::now() - stopStart, 1s);
  EXPECT_LT(slowestCallUs.load(), 200000) << "a log call waited for the reader";
  const std::uint64_t dropped = droppedLogLines() - droppedBefore;
  EXPECT_GT(dropped, 0u);

  // Reading again, the writer writes what it kept; a line after that finds
  // room, with the report of the drops before it.
  std::thread reader;
  std::string text;
  reader = std::thread([&] { text = pipe.drain(300ms); });
  std::this_thread::sleep_for(50ms);
  log("after");
  EXPECT_TRUE(stopBackgroundLog(2s));
  reader.join();

  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  static const std::regex logged(R"(^line (\d) (\d+) x{64}$)");
  static const std::regex report(R"(^Log: (\d+) lines? dropped$)");
  std::vector<int> next(threads + 1, 0);
  std::uint64_t kept = 0, reported = 0;
  bool sawAfter = false;
  for (const std::string& line : splitLines(text)) {
    SCOPED_TRACE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped));
    const std::string message = m[1];
    if (std::regex_match(message, m, logged)) {
      // In order for each thread; the lines dropped leave gaps.
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_GE(i, next[t]);
      next[t] = i + 1;
      ++kept;
    } else if (std::regex_match(message, m, report)) {
      reported += std::stoull(m[1]);
    } else {
      EXPECT_EQ(message, "after");
      EXPECT_FALSE(sawAfter);
      sawAfter = true;
    }
  }
  EXPECT_TRUE(sawAfter);
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(threads * perThread + 1000));
}

TEST(BackgroundLog, LinesComeOutInOrderAndAStopWritesThemAll) {
  LogPipe pipe;
  std::string text;
  std::thread reader([&] { text = pipe.drain(500ms); });
  startBackgroundLog(1024 * 1024);
  for (int i = 0; i < 5000; ++i) log("n", i);
  EXPECT_TRUE(stopBackgroundLog(2s));
  // Stopped, lines are written at once again.
  log("direct");
  reader.join();
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 5001u);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(lines[i].substr(20), "n " + std::to_string(i));
  EXPECT_EQ(lines.back().substr(20), "direct");
}

// A file that takes only so many bytes (RLIMIT_FSIZE: a short write, then
// EFBIG, as a disk that fills up gives a short write and then ENOSPC). The
// line that the limit cuts is finished once the file takes bytes again,
// and the lines lost are reported before the next one, written at once or
// from the background buffer.
TEST(FailingWrites, ALineCutShortIsFinishedAndTheLinesLostAreReported) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "in the background" : "at once");
    char path[] = "/tmp/dhgreet-log-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    setLogDescriptor(fd);
    const std::uint64_t droppedBefore = droppedLogLines();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{1000, limit.rlim_max};
    void (*const previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A line of 50 bytes, then lines of 100: the limit cuts the tenth of
    // them in its middle.
    const std::string padding(71, 'x');
    if (background) startBackgroundLog(64 * 1024);
    log("half", std::string(24, 'y'));  // 50 bytes with its stamp
    constexpr int lines = 30;
    for (int i = 0; i < lines; ++i) log("line", i + 10, padding);
    if (background) {
      EXPECT_TRUE(stopBackgroundLog(2s)) << "a failing descriptor holds up no stop";
    }
    const std::uint64_t dropped = droppedLogLines() - droppedBefore;
    // 50 + 9 lines of 100 are 950 bytes: the tenth line is cut after 50,
    // and the 20 after it are lost.
    EXPECT_EQ(dropped, static_cast<std::uint64_t>(lines - 10));

    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::signal(SIGXFSZ, previous);
    log("after");
    setLogDescriptor(2);
    std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);

    std::vector<std::string> written = splitLines(text);
    ASSERT_EQ(written.size(), 13u) << text;
    EXPECT_EQ(written[0].substr(20), "half " + std::string(24, 'y'));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(written[1 + i].substr(20), "line " + std::to_string(i + 10) + " " + padding);
    EXPECT_EQ(written[11].substr(20), "Log: 20 lines dropped");
    EXPECT_EQ(written[12].substr(20), "after");
  }
}

}  // namespace
}  // namespace dhgreet
