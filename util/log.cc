#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "port/port.h"

namespace dhgreet {
namespace {

std::atomic<int> logFd{port::standardError};

// Writing at once: the lock keeps the lines of concurrent callers apart.
std::mutex directMutex;

// Writing in the background. Never destroyed: at exit the writer may still
// be blocked in a write to a reader that stalled, and must find it alive.
struct Background {
  // With the writer stopped: lines of up to `bytes` may wait.
  void resize(std::size_t bytes) {
    capacity = bytes;
    pending.reserve(capacity);
    batch.reserve(capacity + noticeRoom);
  }

  // Room for the line that reports drops, on top of what the buffer holds.
  static constexpr std::size_t noticeRoom = 96;

  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable wake;     // the writer waits here for lines
  std::condition_variable drained;  // stop waits here for the buffer to empty
  std::string pending;              // lines not yet handed to the writer
  std::uint64_t dropped = 0;        // lines dropped since the last report
  bool waiting = false;             // the writer sleeps on `wake`
  bool writing = false;             // the writer holds a batch
  bool quit = false;
  bool running = false;             // a writer thread exists (joined once it quits)
  std::atomic<bool> active{false};  // lines go to the buffer, not straight out
  std::string batch;                // the writer's own: the lines it writes
  std::thread writer;
};

std::atomic<Background*> background{nullptr};
std::atomic<std::uint64_t> droppedTotal{0};

// The batches that a busy log is written in: the writer lets lines gather
// this long after each write, so that a loaded server makes about a
// hundred writes a second, not one for every line. Each of the writer's
// wake-ups takes a core from the sessions for a moment: at one a
// millisecond they cost a server pinned to one core 5 % of its handshakes.
constexpr auto gatherTime = std::chrono::milliseconds(10);

// The time stamp of the present second, "YYYY/MM/DD HH:MM:SS ", formatted
// by each thread once per second: localtime and strftime cost more than
// the rest of a line. Trivially destructible, so a line logged while the
// thread ends still finds it.
struct Stamp {
  std::time_t second = 0;
  bool set = false;
  std::size_t size = 0;
  char text[32];
};
thread_local Stamp stamp;

std::string_view currentStamp() {
  const std::time_t now = std::time(nullptr);
  if (!stamp.set || now != stamp.second) {
    const std::tm local = port::localTime(now);
    stamp.size = std::strftime(stamp.text, sizeof stamp.text, "%Y/%m/%d %H:%M:%S ", &local);
    stamp.second = now;
    stamp.set = true;
  }
  return {stamp.text, stamp.size};
}

// The line that reports `count` dropped lines, in the place of the first.
void appendDropReport(std::string& out, std::uint64_t count) {
  out += currentStamp();
  out += "Log: ";
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, count).ptr - digits));
  out += count == 1 ? " line dropped\n" : " lines dropped\n";
}

void writeLoop(Background* log) {
  std::unique_lock lock(log->mutex);
  for (;;) {
    log->waiting = true;
    log->wake.wait(lock, [log] { return !log->pending.empty() || log->dropped > 0 || log->quit; });
    log->waiting = false;
    if (log->pending.empty() && log->dropped == 0) {  // quit, with nothing left
      log->running = false;
      return;
    }
    std::swap(log->batch, log->pending);
    if (log->dropped > 0) {
      appendDropReport(log->batch, log->dropped);
      log->dropped = 0;
    }
    log->writing = true;
    lock.unlock();
    port::writeAll(logFd.load(), log->batch.data(), log->batch.size());  // nowhere to report a failing log
    wipe(log->batch.data(), log->batch.size());  // under -verbose it held secrets
    log->batch.clear();
    std::this_thread::sleep_for(gatherTime);
    lock.lock();
    log->writing = false;
    if (log->pending.empty() && log->dropped == 0) log->drained.notify_all();
  }
}

void writeDirect(std::string_view line) {
  std::lock_guard lock(directMutex);
  port::writeAll(logFd.load(), line.data(), line.size());  // nowhere to report a failing log
}

void writeBackground(Background* log, std::string_view line) {
  bool notify = false;
  {
    std::lock_guard lock(log->mutex);
    if (log->dropped > 0 && log->pending.size() + line.size() + Background::noticeRoom <= log->capacity) {
      appendDropReport(log->pending, log->dropped);
      log->dropped = 0;
    }
    if (log->pending.size() + line.size() <= log->capacity) {
      log->pending += line;
      notify = log->waiting;
    } else {
      ++log->dropped;
      droppedTotal.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (notify) log->wake.notify_one();
}

// Where each thread composes its lines: a line that fits needs no heap.
// Wiped after each line; trivially destructible, like the stamp.
constexpr std::size_t lineRoom = 1024;
thread_local char lineBuffer[lineRoom];

void emit(std::string_view line) {
  if (Background* log = background.load(); log != nullptr && log->active.load()) {
    writeBackground(log, line);
  } else {
    writeDirect(line);
  }
}

}  // namespace

void log_detail::writeLine(std::initializer_list<LogValue> values, bool fatal) {
  const std::string_view stamp = currentStamp();
  std::size_t size = stamp.size() + 1;
  for (const LogValue& v : values) size += v.text().size() + 1;
  std::unique_ptr<char[]> large;
  char* line = lineBuffer;
  if (size > lineRoom) {
    large.reset(new char[size]);
    line = large.get();
  }
  char* end = std::copy(stamp.begin(), stamp.end(), line);
  const LogValue* previous = nullptr;
  for (const LogValue& v : values) {
    if (previous != nullptr && (!fatal || (!previous->isText() && !v.isText()))) *end++ = ' ';
    end = std::copy(v.text().begin(), v.text().end(), end);
    previous = &v;
  }
  *end++ = '\n';
  const std::size_t length = static_cast<std::size_t>(end - line);
  emit(std::string_view(line, length));
  wipe(line, length);  // under -verbose it held secrets
}

void logMessage(std::string_view message) { log_detail::writeLine({LogValue(message)}, false); }

void setLogDescriptor(int fd) { logFd.store(fd); }

void startBackgroundLog(std::size_t capacity) {
  Background* log = background.load();
  if (log == nullptr) {
    log = new Background;
    background.store(log);
  }
  std::lock_guard lock(log->mutex);
  if (log->active.load()) return;
  log->quit = false;
  // A writer left stuck by an earlier stop carries on once it is unblocked.
  if (!log->running) {
    if (log->writer.joinable()) log->writer.join();
    log->resize(capacity);
    log->running = true;
    log->writer = std::thread(writeLoop, log);
  }
  log->active.store(true);
}

bool stopBackgroundLog(std::chrono::milliseconds limit) {
  Background* log = background.load();
  if (log == nullptr || !log->active.load()) return true;
  std::unique_lock lock(log->mutex);
  const bool flushed = log->drained.wait_for(
      lock, limit, [log] { return log->pending.empty() && log->dropped == 0 && !log->writing; });
  if (!flushed) return false;  // the writer is stuck in a write: what it holds stays behind
  log->active.store(false);  // from here lines are written at once
  log->quit = true;
  lock.unlock();
  log->wake.notify_one();
  if (log->writer.joinable()) log->writer.join();
  return true;
}

std::uint64_t droppedLogLines() { return droppedTotal.load(std::memory_order_relaxed); }

BackgroundLog::BackgroundLog(std::size_t capacity, std::chrono::milliseconds flushLimit) : flushLimit_(flushLimit) {
  startBackgroundLog(capacity);
}

BackgroundLog::~BackgroundLog() { stopBackgroundLog(flushLimit_); }

}  // namespace dhgreet
