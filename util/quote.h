// Text quoted for messages, so that whatever a user typed shows unambiguously.
#ifndef DHGREET_UTIL_QUOTE_H_
#define DHGREET_UTIL_QUOTE_H_

#include <string>
#include <string_view>

namespace dhgreet {

// Double-quoted with backslash escapes for backslash, the quote, control
// characters, invalid UTF-8 and non-printing code points.
std::string quote(std::string_view text);

}  // namespace dhgreet

#endif  // DHGREET_UTIL_QUOTE_H_
