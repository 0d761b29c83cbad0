/*
 * Checks how splitHostPort and splitDialAddress take an address apart, judging each failure by its
 * described text. A table of addresses drives the first; the second gets three calls that share
 * one pair of output strings.
 */
#include "util/address.h"

#include <string>

#include <gtest/gtest.h>

#include "util/errors.h"

namespace dhgreet {
namespace {

TEST(Address, SplitsOrSaysWhatIsWrong) {
  struct Case {
    std::string address, host, port, error;  // error empty on success
  };
  // The port rows probe the numeric limit: 00080 passes by value despite its five digits, 99999x
  // passes because it is not all digits, and 18446744073709551697 is 2^64 + 81, so a parser that
  // let 64 bits overflow would see port 81 and accept it.
  const Case cases[] = {
      {"localhost:8081", "localhost", "8081", ""},
      {":8081", "", "8081", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo]:http", "fe80::1%lo", "http", ""},
      {"[]:80", "", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1", "", "", "missing ']' in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"[[::1]:80", "", "", "unexpected '[' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[::1]:8]0", "", "", "unexpected ']' in address"},
      // A numeric port wraps modulo 65536 in the resolver; a name is left to it.
      {"h:65535", "h", "65535", ""},
      {"h:00080", "h", "00080", ""},
      {"h:65536", "", "", "invalid port in address"},
      {"0.0.0.0:99999", "", "", "invalid port in address"},
      {"[::1]:80800", "", "", "invalid port in address"},
      {":18446744073709551697", "", "", "invalid port in address"},
      {"h:99999x", "h", "99999x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // A marker rather than empty strings, since empty is a valid result: ":8081" must overwrite
    // host with "", while a failing address must leave both outputs as they were.
    std::string host = "unset", port = "unset";
    std::error_code error = splitHostPort(c.address, &host, &port);
    EXPECT_EQ(describe(error), c.error.empty() ? describe({}) : c.error);
    EXPECT_EQ(host, c.error.empty() ? c.host : "unset");
    EXPECT_EQ(port, c.error.empty() ? c.port : "unset");
  }
}

TEST(Address, DialingAnEmptyHostMeansLocalhost) {
  std::string host, port;
  ASSERT_FALSE(splitDialAddress(":8081", &host, &port));
  EXPECT_EQ(host, "localhost");
  EXPECT_EQ(port, "8081");
  // Both strings still hold the first call's results, so "::1" below shows that host was replaced.
  ASSERT_FALSE(splitDialAddress("[::1]:8081", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(describe(splitDialAddress("[::1", &host, &port)), "missing ']' in address");
}

}  // namespace
}  // namespace dhgreet
