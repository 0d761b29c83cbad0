#include "util/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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

std::string compose(std::initializer_list<LogValue> values, bool fatal) {
  std::size_t size = 0;
  for (const LogValue& v : values) size += v.text().size() + 1;
  std::string out;
  out.reserve(size);
  const LogValue* previous = nullptr;
  for (const LogValue& v : values) {
    if (previous != nullptr && (!fatal || (!previous->isText() && !v.isText()))) out += ' ';
    out += v.text();
    previous = &v;
  }
  return out;
}

// Appends "YYYY/MM/DD HH:MM:SS " for the present moment.
void appendStamp(std::string& out) {
  const std::tm local = port::localTime(std::time(nullptr));
  char stamp[32];
  out.append(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local));
}

// The line that reports `count` dropped lines, in the place of the first.
void appendDropReport(std::string& out, std::uint64_t count) {
  appendStamp(out);
  out += "Log: ";
  out += std::to_string(count);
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

void writeDirect(const std::string& line) {
  std::lock_guard lock(directMutex);
  port::writeAll(logFd.load(), line.data(), line.size());  // nowhere to report a failing log
}

void writeBackground(Background* log, const std::string& line) {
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

}  // namespace

std::string composeJoined(std::initializer_list<LogValue> values) { return compose(values, false); }
std::string composeFatal(std::initializer_list<LogValue> values) { return compose(values, true); }

void setLogDescriptor(int fd) { logFd.store(fd); }

void logMessage(std::string_view message) {
  std::string line;
  line.reserve(24 + message.size());
  appendStamp(line);
  line.append(message);
  line += '\n';
  if (Background* log = background.load(); log != nullptr && log->active.load()) {
    writeBackground(log, line);
  } else {
    writeDirect(line);
  }
  wipe(line.data(), line.size());
}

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
