// Error values of the programs and the one place that describes them.
//
// Operations that can fail return a std::error_code (asio's error_code is
// the same type). Its message() is the description that the log shows.
// The core's own values and libcrypto's errors are in crypto/errors.h and
// crypto/libcrypto.h, the end-of-stream mapping of reads next to the session
// (exchange/session.h).
#ifndef DHGREET_UTIL_ERRORS_H_
#define DHGREET_UTIL_ERRORS_H_

#include <string>
#include <system_error>

namespace dhgreet {

enum class Errc {
  eof = 1,        // the peer closed before sending anything
  unexpectedEof,  // the peer closed part way through a message
  readTimedOut,   // the peer did not deliver in time
  missingPort,    // an address without ":port"
  tooManyColons,  // an address whose host has a colon outside brackets
  missingBracket,          // an address with "[" and no "]"
  unexpectedOpenBracket,   // an address with a "[" out of place
  unexpectedCloseBracket,  // an address with a "]" out of place
  invalidPort,             // an address whose numeric port is above 65535
  cutForRoom,              // a read ended to make room; described as readTimedOut, as the log shows it
  noMetrics,               // the metrics endpoint was asked for and is not built in
};

const std::error_category& dhgreetCategory();
std::error_code make_error_code(Errc e);

// The description of an error as the log shows it: the platform's word
// for a system error where it has one of its own (port::systemErrorText:
// on Windows the common Winsock errors read as on Linux), else its
// message, or, when the system has no text for it, its number in the
// platform's usual form (port::untoldErrorText).
std::string describe(const std::error_code& error);

}  // namespace dhgreet

template <>
struct std::is_error_code_enum<dhgreet::Errc> : std::true_type {};

#endif  // DHGREET_UTIL_ERRORS_H_
