/*
 * Checks quote() against a table of inputs and the exact quoted text each must give, from plain
 * ASCII to malformed UTF-8.
 */
#include "util/quote.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace dhgreet {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"F\xC3\xA9licitations \xE2\x82\xAC \xF0\x9F\x98\x80", "\"F\xC3\xA9licitations \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF", R"("\u0085\u00a0\u2028\ufeff")"},
      {"\xFF\xC3(\xE2\x82\xC0\x80\xED\xA0\x80", R"("\xff\xc3(\xe2\x82\xc0\x80\xed\xa0\x80")"},
      {"\xF4\x8F\xBF\xBD", R"("\U0010fffd")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(quote(in), want);
  }
}

}  // namespace
}  // namespace dhgreet
