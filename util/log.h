// The diagnostic log: one line per call on standard error.
//
// A line is "YYYY/MM/DD HH:MM:SS message\n" in local time. The whole line is
// written while the logger's lock is held: one write(2) as a rule, more if
// a write is short or interrupted, so the lines of this process's threads
// never mix within a line. A failing write drops the rest of the line (there
// is nowhere to report it). Nothing is ever written to standard output.
//
// A message is composed from values. Text (a string literal, std::string or
// std::string_view) is written unchanged; a number as its decimal digits; an
// error as its description; a SecretString as its characters, counting as a
// value rather than text. The line buffer is wiped after the write, since
// under -verbose it holds secrets.
#ifndef DHGREET_UTIL_LOG_H_
#define DHGREET_UTIL_LOG_H_

#include <concepts>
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
  LogValue(const std::error_code& error) : owned_(describe(error)), text_(owned_), isText_(false) {}
  template <std::integral T>
  LogValue(T number) : owned_(std::to_string(number)), text_(owned_), isText_(false) {}

  LogValue(const LogValue&) = delete;
  LogValue& operator=(const LogValue&) = delete;

  std::string_view text() const { return text_; }
  bool isText() const { return isText_; }

 private:
  std::string owned_;
  std::string_view text_;
  bool isText_;
};

// Values separated by single blanks, whatever they are.
std::string composeJoined(std::initializer_list<LogValue> values);
// Values run together, with a blank only between two neighbours that are
// both not text.
std::string composeFatal(std::initializer_list<LogValue> values);

// Writes one log line with the given message.
void logMessage(std::string_view message);

// Sends the log to another descriptor (tests); standard error by default.
void setLogDescriptor(int fd);

template <class... Values>
void log(const Values&... values) {
  std::string message = composeJoined({LogValue(values)...});
  logMessage(message);
  wipe(message.data(), message.size());
}

template <class... Values>
void logFatal(const Values&... values) {
  std::string message = composeFatal({LogValue(values)...});
  logMessage(message);
}

}  // namespace dhgreet

#endif  // DHGREET_UTIL_LOG_H_
