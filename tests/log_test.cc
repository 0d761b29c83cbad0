// The log written in the background: a reader that stops reading blocks
// nobody, whole lines are dropped and counted once the buffer is full, and
// what was kept comes out whole and in order when reading resumes.
#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  std::string drain(std::chrono::milliseconds quiet) {
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    std::string out;
    auto lastData = Clock::now();
    char buffer[65536];
    while (Clock::now() - lastData < quiet) {
      ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        lastData = Clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }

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

}  // namespace
}  // namespace dhgreet
