// The diagnostic log: one line per call on standard error.
//
// A line is "YYYY/MM/DD HH:MM:SS message\n" in local time, the time of the
// call. Each thread formats the time stamp once per second and reuses it
// for the lines of that second. Lines are never mixed with each other, and come out in the order of
// the calls. Nothing is ever written to standard output.
//
// By default each call writes its line at once (one write(2) as a rule,
// more if a write is short or interrupted), under a lock.
//
// A server must not wait for its log's reader. After startBackgroundLog a
// call copies its line into a buffer of fixed size and returns; a thread of
// the logger writes the buffer out in as few writes as it can, about a
// hundred a second when busy (a line waits 10 ms at most). A reader that
// stops reading blocks only that thread: the buffer fills, and then each new
// line is dropped whole and counted, and so is every line after it until
// the writer takes the buffer. Lines dropped are reported by one line of
// their own, "Log: N lines dropped" ("1 line dropped"), after the lines
// that came before them. stopBackgroundLog waits, for a bounded time,
// until what is buffered is written.
//
// Either way a line is written whole or counted as dropped, never cut. A
// descriptor that is non-blocking is waited for as a blocking one would be
// (port::writeAll). A write that fails (a full disk, a reader that closed
// its end, a descriptor not open for writing) drops the lines it did not
// reach, counted and reported in the next report that can be written, in
// the place of the first of them. A line it cut short is finished before
// anything else once the descriptor takes bytes again (it counts as
// dropped where none ever will: EPIPE, EBADF). While writes fail, the
// writer tries again with each batch, and after a second with none.
//
// A message is composed from values. Text (a string literal, std::string or
// std::string_view) is written unchanged; a number as its decimal digits; an
// error as its description; a SecretString as its characters, counting as a
// value rather than text; a SecretText likewise. Every buffer that held a
// line is wiped once the line is written or dropped, since under -verbose
// it holds secrets. A line of numbers, text and secret texts allocates
// nothing (its buffers are the thread's and the background buffer, both
// reserved once); an error's description may.
#ifndef DHGREET_UTIL_LOG_H_
#define DHGREET_UTIL_LOG_H_

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "crypto/secret.h"
#include "util/errors.h"

namespace dhgreet {

class LogValue {
 public:
  LogValue(const char* text) : text_(text), isText_(true) {}
  LogValue(std::string_view text) : text_(text), isText_(true) {}
  LogValue(const std::string& text) : text_(text), isText_(true) {}
  LogValue(const SecretString& value) : text_(value.view()), isText_(false) {}
  template <std::size_t N>
  LogValue(const SecretText<N>& value) : text_(value.view()), isText_(false) {}
  // The description is the error category's std::string: errors may allocate.
  LogValue(const std::error_code& error) : owned_(describe(error)), text_(owned_), isText_(false) {}
  // The digits of std::to_string (bool and the character types promoted as
  // it promotes them), kept in the value itself.
  template <std::integral T>
  LogValue(T number) : isText_(false) {
    static_assert(sizeof(T) <= sizeof(long long), "digits_ holds up to 64-bit numbers");
    const std::to_chars_result end = std::to_chars(digits_, digits_ + sizeof digits_, +number);
    text_ = std::string_view(digits_, static_cast<std::size_t>(end.ptr - digits_));
  }

  // Not copied nor moved: text_ may point into the value itself.
  LogValue(const LogValue&) = delete;
  LogValue& operator=(const LogValue&) = delete;

  std::string_view text() const { return text_; }
  bool isText() const { return isText_; }

 private:
  std::string owned_;
  char digits_[24];
  std::string_view text_;
  bool isText_;
};

namespace log_detail {
// Writes one line of the values: joined by single blanks, or for a fatal
// message run together with a blank only between two neighbours that are
// both not text. The line is composed in a buffer of the calling thread
// (1 KiB; a longer line takes a heap buffer of its own), appended to the
// background buffer or written at once, and wiped: no allocation for a
// line that fits.
void writeLine(std::initializer_list<LogValue> values, bool fatal);
}  // namespace log_detail

// Writes one log line with the given message.
void logMessage(std::string_view message);

// Sends the log to another descriptor (tests); standard error by default.
void setLogDescriptor(int fd);

// Lines from now on go through a buffer of `capacity` bytes (see above).
// Again after a stop, it starts anew; while started, it does nothing.
void startBackgroundLog(std::size_t capacity);
// Waits at most `limit` for the buffer to be written out (or, where the
// writes fail, counted as dropped); then lines are written at once again.
// False when the limit passed first (a reader still stalled): the logger
// then stays as it was, and what is buffered is lost if the process ends.
bool stopBackgroundLog(std::chrono::milliseconds limit);
// Lines dropped, for want of room in the buffer or by a failing write,
// since the process started.
std::uint64_t droppedLogLines();

// Starts the background log for its lifetime; its end waits at most
// `flushLimit` for the buffer to be written out.
class BackgroundLog {
 public:
  BackgroundLog(std::size_t capacity, std::chrono::milliseconds flushLimit);
  ~BackgroundLog();
  BackgroundLog(const BackgroundLog&) = delete;
  BackgroundLog& operator=(const BackgroundLog&) = delete;

 private:
  std::chrono::milliseconds flushLimit_;
};

template <class... Values>
void log(const Values&... values) {
  log_detail::writeLine({LogValue(values)...}, false);
}

template <class... Values>
void logFatal(const Values&... values) {
  log_detail::writeLine({LogValue(values)...}, true);
}

}  // namespace dhgreet

#endif  // DHGREET_UTIL_LOG_H_
