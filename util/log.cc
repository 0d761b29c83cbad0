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
#include <utility>

#include "port/port.h"

namespace dhgreet {
namespace {

std::atomic<int> logFd{port::standardError};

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

// Writing at once, and whatever writes reach the descriptor: the lock keeps
// the lines of concurrent callers apart, and guards the Output.
std::mutex outputMutex;

std::atomic<std::uint64_t> droppedTotal{0};

// A pipe whose reader is gone, a descriptor not open for writing: no write
// to it will ever succeed, so a line it cut will never be finished.
bool brokenForGood(std::error_code error) {
  return error == std::errc::broken_pipe || error == std::errc::bad_file_descriptor;
}

std::uint64_t linesIn(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// What reaches the descriptor, in either way of writing. A line is written
// whole or counted as dropped, never cut: a line that a failing write cut
// short is finished before anything else is written (once the descriptor
// takes bytes again: a disk with room again), and the lines that a failing
// write did not reach are counted. A line is what ends in a line feed.
// Used under outputMutex.
class Output {
 public:
  // Writes `lines` (whole lines, or none) after what is owed from before:
  // the rest of a cut line, then the report of the lines dropped before
  // these; after them, the report of `droppedAfter` lines dropped after
  // them.
  void deliver(int fd, std::string_view lines, std::uint64_t droppedAfter) {
    bool written = finishCut(fd) && report(fd);
    if (written) {
      written = put(fd, lines, 0);
    } else {
      countDropped(linesIn(lines));
    }
    unreported_ += droppedAfter;
    if (written) report(fd);
  }

  // Adds drops that are to be reported before the next line.
  void dropped(std::uint64_t lines) { unreported_ += lines; }
  // The descriptor is owed the rest of a cut line, or a report.
  bool owed() const { return cutAt_ != cut_.size() || unreported_ > 0; }
  // The last write failed.
  bool failing() const { return failing_; }

 private:
  void countDropped(std::uint64_t lines) {
    unreported_ += lines;
    droppedTotal.fetch_add(lines, std::memory_order_relaxed);
  }

  // Writes `text`, whole lines; `reports`: for a report line, the drops it
  // tells of (0 for log lines). False when a write failed: the rest of a
  // line it cut short is kept to be finished first, and the lines it did
  // not reach are dropped (a report's drops stay to be told).
  bool put(int fd, std::string_view text, std::uint64_t reports) {
    const port::Written written = port::writeAll(fd, text.data(), text.size());
    failing_ = static_cast<bool>(written.error);
    if (!written.error) return true;
    std::size_t next = written.bytes;  // where the first line that the write did not reach starts
    if (next > 0 && text[next - 1] != '\n') {
      const std::size_t end = text.find('\n', next);
      next = end == std::string_view::npos ? text.size() : end + 1;
      cut_.assign(text.substr(written.bytes, next - written.bytes));
      cutReports_ = reports;
      if (brokenForGood(written.error)) abandonCut();
    } else if (reports > 0) {
      unreported_ += reports;
    }
    if (reports == 0) countDropped(linesIn(text.substr(next)));
    return false;
  }

  // The rest of a line that a failing write cut short, if any.
  bool finishCut(int fd) {
    if (cutAt_ == cut_.size()) return true;
    const port::Written written = port::writeAll(fd, cut_.data() + cutAt_, cut_.size() - cutAt_);
    failing_ = static_cast<bool>(written.error);
    cutAt_ += written.bytes;
    if (!written.error) {
      forgetCut();
      return true;
    }
    if (brokenForGood(written.error)) abandonCut();
    return false;
  }

  // The cut line will never be finished: it is dropped, or, a report, the
  // drops it tells of are told again.
  void abandonCut() {
    if (cutReports_ > 0) {
      unreported_ += cutReports_;
    } else {
      countDropped(1);
    }
    forgetCut();
  }

  void forgetCut() {
    wipe(cut_.data(), cut_.size());  // under -verbose it held secrets
    cut_.clear();
    cutAt_ = 0;
    cutReports_ = 0;
  }

  // The line "Log: N lines dropped" ("1 line dropped") for the drops not
  // reported yet, if any.
  bool report(int fd) {
    if (unreported_ == 0) return true;
    char line[96];
    const std::string_view stamp = currentStamp();
    char* end = std::copy(stamp.begin(), stamp.end(), line);
    const std::string_view lead = "Log: ";
    end = std::copy(lead.begin(), lead.end(), end);
    end = std::to_chars(end, line + sizeof line, unreported_).ptr;
    const std::string_view tail = unreported_ == 1 ? " line dropped\n" : " lines dropped\n";
    end = std::copy(tail.begin(), tail.end(), end);
    return put(fd, std::string_view(line, static_cast<std::size_t>(end - line)), std::exchange(unreported_, 0));
  }

  std::string cut_;              // a line that a write cut short: its bytes from cutAt_ on are not written
  std::size_t cutAt_ = 0;
  std::uint64_t cutReports_ = 0;  // when the cut line is a report, the drops it tells of
  std::uint64_t unreported_ = 0;  // lines dropped that no report written yet tells of
  bool failing_ = false;
};

// Never destroyed, like the background's state: at exit a writer stuck in
// a write may still use it.
Output& output() {
  static Output* const state = new Output;
  return *state;
}

// Writing in the background. Never destroyed: at exit the writer may still
// be blocked in a write to a reader that stalled, and must find it alive.
struct Background {
  // With the writer stopped: lines of up to `bytes` may wait.
  void resize(std::size_t bytes) {
    capacity = bytes;
    pending.reserve(capacity);
    batch.reserve(capacity);
  }

  // Nothing is left for the writer to do, or nothing it can do: the lines
  // handed to it are written, or counted as dropped by a write that failed.
  bool settled() const { return pending.empty() && !writing && (failing || (dropped == 0 && !owing)); }

  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable wake;     // the writer waits here for lines
  std::condition_variable drained;  // stop waits here for the buffer to empty
  std::string pending;              // lines not yet handed to the writer
  // Lines dropped, since the writer last took `pending`, for want of room:
  // they came after those in `pending`, so every line after them is
  // dropped too until then, and their report follows those lines.
  std::uint64_t dropped = 0;
  bool owing = false;               // the writer owes the descriptor a line's rest or a report
  bool failing = false;             // the writer's last write failed
  bool waiting = false;             // the writer sleeps on `wake`
  bool writing = false;             // the writer holds a batch
  bool quit = false;
  bool running = false;             // a writer thread exists (joined once it quits)
  std::atomic<bool> active{false};  // lines go to the buffer, not straight out
  std::string batch;                // the writer's own: the lines it writes
  std::thread writer;
};

std::atomic<Background*> background{nullptr};

// The batches that a busy log is written in: the writer lets lines gather
// this long after each write, so that a loaded server makes about a
// hundred writes a second, not one for every line. Each of the writer's
// wake-ups takes a core from the sessions for a moment: at one a
// millisecond they cost a server pinned to one core 5 % of its handshakes.
constexpr auto gatherTime = std::chrono::milliseconds(10);
// How often a writer whose last write failed tries again with no new line
// to write: its report, or the rest of a line, waits for a disk to have
// room again, say.
constexpr auto retryTime = std::chrono::seconds(1);

void writeLoop(Background* log) {
  std::unique_lock lock(log->mutex);
  const auto ready = [log] {
    return !log->pending.empty() || log->quit || (!log->failing && (log->dropped > 0 || log->owing));
  };
  for (;;) {
    log->waiting = true;
    if (log->failing && (log->dropped > 0 || log->owing)) {
      log->wake.wait_for(lock, retryTime, ready);
    } else {
      log->wake.wait(lock, ready);
    }
    log->waiting = false;
    if (log->quit && log->settled()) {
      log->running = false;
      return;
    }
    std::swap(log->batch, log->pending);
    const std::uint64_t droppedAfter = std::exchange(log->dropped, 0);
    log->writing = true;
    lock.unlock();
    bool owing = false, failing = false;
    {
      std::lock_guard out(outputMutex);
      output().deliver(logFd.load(), log->batch, droppedAfter);
      owing = output().owed();
      failing = output().failing();
    }
    wipe(log->batch.data(), log->batch.size());  // under -verbose it held secrets
    log->batch.clear();
    std::this_thread::sleep_for(gatherTime);
    lock.lock();
    log->writing = false;
    log->owing = owing;
    log->failing = failing;
    if (log->settled()) log->drained.notify_all();
  }
}

void writeDirect(std::string_view line) {
  std::lock_guard lock(outputMutex);
  output().deliver(logFd.load(), line, 0);
}

void writeBackground(Background* log, std::string_view line) {
  bool notify = false;
  {
    std::lock_guard lock(log->mutex);
    if (log->dropped == 0 && log->pending.size() + line.size() <= log->capacity) {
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
    {
      std::lock_guard out(outputMutex);  // what the lines written at once left owing
      log->owing = output().owed();
      log->failing = output().failing();
    }
    log->running = true;
    log->writer = std::thread(writeLoop, log);
  }
  log->active.store(true);
}

bool stopBackgroundLog(std::chrono::milliseconds limit) {
  Background* log = background.load();
  if (log == nullptr || !log->active.load()) return true;
  std::unique_lock lock(log->mutex);
  const bool flushed = log->drained.wait_for(lock, limit, [log] { return log->settled(); });
  if (!flushed) return false;  // the writer is stuck in a write: what it holds stays behind
  log->active.store(false);  // from here lines are written at once
  log->quit = true;
  lock.unlock();
  log->wake.notify_one();
  if (log->writer.joinable()) log->writer.join();
  // Drops that a failing descriptor kept the writer from reporting: the
  // next line written at once reports them.
  lock.lock();
  const std::uint64_t dropped = std::exchange(log->dropped, 0);
  lock.unlock();
  std::lock_guard out(outputMutex);
  output().dropped(dropped);
  return true;
}

std::uint64_t droppedLogLines() { return droppedTotal.load(std::memory_order_relaxed); }

BackgroundLog::BackgroundLog(std::size_t capacity, std::chrono::milliseconds flushLimit) : flushLimit_(flushLimit) {
  startBackgroundLog(capacity);
}

BackgroundLog::~BackgroundLog() { stopBackgroundLog(flushLimit_); }

}  // namespace dhgreet
