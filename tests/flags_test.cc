/*
 * Checks command line parsing from single flags up to the status a program exits with. Tables of
 * arguments run through a fresh FlagSet that defineServerFlags fills, and the stored values, the
 * leftover arguments and the exact output are compared. The duration parser and formatter are then
 * tested on their own, and last as a flag next to an integer one. The server cases share one help
 * text, which must follow the message of an error and stand alone after a help request.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include "server/options.h"
#include "util/options_only.h"

namespace dhgreet {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// Compared byte for byte, so a change to a flag's usage text or default has to be made here too.
// The boolean flag shows neither a value name nor its default of false.
const std::string help =
    "Usage of dhgreetd:\n"
    "  -addr address\n"
    "    \tTCP server address (default \":8081\")\n"
    "  -verbose\n"
    "    \tlog all values, including secrets (insecure!)\n";

// The arguments as a trace shows them, each in brackets.
std::string bracketed(const std::vector<std::string>& args) {
  std::string shown;
  for (const auto& a : args) shown += "[" + a + "] ";
  return shown;
}

TEST(ServerFlags, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string address;
    // Checked after errors as well: flags ahead of the bad one keep their effect, so `-verbose
    // --nope=1` fails with verbose already true.
    bool verbose;
    std::string output;  // the message before the help text, if any
    // What parsing left over, compared only when the outcome is ok.
    std::vector<std::string> rest;
  };
  // A boolean takes a value only after "=", while -addr takes the next argument even if it looks
  // like a flag. The last of several settings wins. Parsing stops at the first argument that is
  // not a flag: "x" and "-" stay in the rest, while the first "--" is dropped, so `-- -verbose`
  // leaves "-verbose" unparsed and verbose false.
  const Case cases[] = {
      {{}, Outcome::ok, ":8081", false, "", {}},
      {{"-verbose"}, Outcome::ok, ":8081", true, "", {}},
      {{"--verbose"}, Outcome::ok, ":8081", true, "", {}},
      {{"-verbose=T"}, Outcome::ok, ":8081", true, "", {}},
      {{"-verbose", "-verbose=false"}, Outcome::ok, ":8081", false, "", {}},
      {{"-verbose", "-verbose=0"}, Outcome::ok, ":8081", false, "", {}},
      {{"-addr", "127.0.0.1:9"}, Outcome::ok, "127.0.0.1:9", false, "", {}},
      {{"--addr=[::1]:http"}, Outcome::ok, "[::1]:http", false, "", {}},
      {{"-addr="}, Outcome::ok, "", false, "", {}},
      {{"-addr", "-verbose"}, Outcome::ok, "-verbose", false, "", {}},
      {{"-addr=:1", "--addr", ":2"}, Outcome::ok, ":2", false, "", {}},
      {{"-verbose", "x", "-addr=:1"}, Outcome::ok, ":8081", true, "", {"x", "-addr=:1"}},
      {{"-", "-verbose"}, Outcome::ok, ":8081", false, "", {"-", "-verbose"}},
      {{"--", "-verbose"}, Outcome::ok, ":8081", false, "", {"-verbose"}},
      {{"-addr", ":1", "--", "--", "-x"}, Outcome::ok, ":1", false, "", {"--", "-x"}},
      {{"-h"}, Outcome::help, ":8081", false, "", {}},
      {{"--help"}, Outcome::help, ":8081", false, "", {}},
      {{"-help=1", "-x"}, Outcome::help, ":8081", false, "", {}},
      {{"-x"}, Outcome::error, ":8081", false, "flag provided but not defined: -x\n", {}},
      {{"-verbose", "--nope=1"}, Outcome::error, ":8081", true, "flag provided but not defined: -nope\n", {}},
      {{"-addr"}, Outcome::error, ":8081", false, "flag needs an argument: -addr\n", {}},
      {{"-verbose=yes"}, Outcome::error, ":8081", false,
       "invalid boolean value \"yes\" for -verbose: parse error\n", {}},
      {{"-verbose="}, Outcome::error, ":8081", false, "invalid boolean value \"\" for -verbose: parse error\n", {}},
      {{"-verbose=\x01\t\"\\\xC3\xA9\xFF"}, Outcome::error, ":8081", false,
       "invalid boolean value \"\\x01\\t\\\"\\\\\xC3\xA9\\xff\" for -verbose: parse error\n", {}},
      {{"---x"}, Outcome::error, ":8081", false, "bad flag syntax: ---x\n", {}},
      {{"-=x"}, Outcome::error, ":8081", false, "bad flag syntax: -=x\n", {}},
      {{"--=x"}, Outcome::error, ":8081", false, "bad flag syntax: --=x\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bracketed(c.args));
    // Starts empty, so the \":8081\" expected in many cases has to come from the flag's default.
    std::string address;
    bool verbose = false;
    FlagSet flags("dhgreetd");
    defineServerFlags(flags, &address, &verbose);
    FlagSet::Result r = flags.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(verbose, c.verbose);
    EXPECT_EQ(r.output, c.outcome == Outcome::ok ? "" : c.output + help);
    if (c.outcome == Outcome::ok) {
      EXPECT_EQ(r.rest, c.rest);
    }
  }
}

TEST(ServerFlags, TakesEveryBooleanWord) {
  for (std::string word : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    std::string address;
    bool verbose = word == "0" || word[0] == 'f' || word[0] == 'F' ? true : false;
    FlagSet flags("dhgreetd");
    defineServerFlags(flags, &address, &verbose);
    // The word has to be joined with "="; as a separate argument it would end the flags and be
    // left over.
    ASSERT_EQ(flags.parse({"-verbose=" + word}).outcome, Outcome::ok);
    EXPECT_EQ(verbose, word == "1" || word[0] == 't' || word[0] == 'T');
  }
}

// What a program's main does after parsing: goes on, or exits with 0 after
// a help request and 2 after an option error. A program that takes options
// only (dhgreet, dhgreet-bench) also refuses whatever is left after them.
TEST(CommandLine, ParsingEndsTheProgramWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    // Empty when the program goes on.
    std::optional<int> status;             // the server's parse
    std::optional<int> optionsOnlyStatus;  // the same arguments, options only
    std::string optionsOnlyMessage;        // before the help text
  };
  // The two columns differ only where parsing succeeds but leaves something. `x -verbose` is fine
  // for the server, yet ends an options-only program with 2, and the message names the first
  // leftover. A help request still gives 0 with "x" behind it, and a closing "--" leaves nothing
  // to refuse.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, ""},
      {{"-verbose", "--addr", ":1"}, std::nullopt, std::nullopt, ""},
      {{"x", "-verbose"}, std::nullopt, 2, "unexpected argument \"x\"\n"},
      {{"-verbose", "-"}, std::nullopt, 2, "unexpected argument \"-\"\n"},
      {{"--", "-verbose"}, std::nullopt, 2, "unexpected argument \"-verbose\"\n"},
      {{"-addr", ":1", "--"}, std::nullopt, std::nullopt, ""},
      {{"-h", "x"}, 0, 0, ""},
      {{"-x", "y"}, 2, 2, "flag provided but not defined: -x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bracketed(c.args));
    std::string address;
    bool verbose = false;
    FlagSet server("dhgreetd");
    defineServerFlags(server, &address, &verbose);
    EXPECT_EQ(server.parse(c.args).exitStatus(), c.status);
    // Has the same name and flags as the server's set, so the same help text is expected from it.
    FlagSet optionsOnly("dhgreetd");
    defineServerFlags(optionsOnly, &address, &verbose);
    FlagSet::Result result = parseOptionsOnly(optionsOnly, c.args);
    EXPECT_EQ(result.exitStatus(), c.optionsOnlyStatus);
    EXPECT_EQ(result.output, c.optionsOnlyStatus ? c.optionsOnlyMessage + help : "");
  }

  // Writable arrays, because main's argv is an array of char*. The count of 3 includes the program
  // name, which argumentsOf leaves out.
  char program[] = "dhgreetd", first[] = "-verbose", second[] = "x";
  char* argv[] = {program, first, second, nullptr};
  EXPECT_EQ(argumentsOf(3, argv), (std::vector<std::string>{"-verbose", "x"}));
  EXPECT_TRUE(argumentsOf(0, argv).empty());  // started without even a program name
}

TEST(Duration, ParsesAndFormats) {
  // Parts add up, and only the last may need a fraction: 1h2m3.25s is 3600 + 120 + 3.25 s, or
  // 3723250 ms. The bytes C2 B5 are the micro sign in UTF-8, accepted as well as a plain "u". Zero
  // needs no unit.
  const std::pair<std::string, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},         {"10s", 10s},           {"1.5s", 1500ms},    {".5s", 500ms},
      {"1m30s", 90s},     {"300ms", 300ms},       {"2h", 2h},          {"-1s", -1s},
      {"1us", 1us},       {"1\xC2\xB5s", 1us},    {"7ns", 7ns},        {"1h2m3.25s", 3723250ms},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    std::chrono::nanoseconds got{};
    ASSERT_EQ(parseDuration(text, &got), std::errc{});
    EXPECT_EQ(got, want);
  }
  // Each breaks the form in its own way: a number other than zero without a unit, a unit without
  // digits, an unknown unit, a doubled sign, or a trailing number as in "1s2".
  for (std::string bad : {"", "s", "1", "1x", ".s", "1.5", "--1s", "1s2"}) {
    SCOPED_TRACE(bad);
    std::chrono::nanoseconds got{};
    EXPECT_EQ(parseDuration(bad, &got), std::errc::invalid_argument);
  }
  // Well formed, but more nanoseconds than 64 bits hold (2^63 ns is
  // 2562047h47m16.854775807s).
  for (std::string big : {"9999999999h", "99999999h", "2562048h", "-2562048h", "9223372036854775808ns"}) {
    SCOPED_TRACE(big);
    std::chrono::nanoseconds got{};
    EXPECT_EQ(parseDuration(big, &got), std::errc::result_out_of_range);
  }
  // One hour less than the smallest whole number of hours refused above, so it still fits.
  std::chrono::nanoseconds longest{};
  EXPECT_EQ(parseDuration("2562047h", &longest), std::errc{});
  // Units above the largest one needed are left out, but those below it stay, so 2h is shown as
  // "2h0m0s". Under a second the unit gets smaller instead: "250ms".
  const std::pair<std::chrono::nanoseconds, std::string> shown[] = {
      {0ns, "0s"}, {10s, "10s"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {250ms, "250ms"},
      {2h, "2h0m0s"}, {1us, "1\xC2\xB5s"}, {-3s, "-3s"},
  };
  for (const auto& [value, want] : shown) EXPECT_EQ(formatDuration(value), want);
}

TEST(Flags, OtherKindsReportTheirErrors) {
  std::int64_t count = 0;
  std::chrono::nanoseconds timeout{};
  FlagSet flags("tool");
  flags.addInt("c", &count, 16, "connections in flight");
  // The backquoted word in the usage text names the value in the help and loses its quotes there.
  // Without one, as for -c, the kind of value is shown.
  flags.addDuration("timeout", &timeout, 10s, "time `limit`");
  EXPECT_EQ(flags.helpText(),
            "Usage of tool:\n  -c int\n    \tconnections in flight (default 16)\n"
            "  -timeout limit\n    \ttime limit (default 10s)\n");
  EXPECT_EQ(flags.parse({"-c", "4", "-timeout=250ms"}).outcome, Outcome::ok);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(timeout, 250ms);
  // Compares just the first 38 characters, up to the "e" after "parse "; the rest of the output is
  // left open.
  EXPECT_EQ(flags.parse({"-c=x"}).output.substr(0, 38), "invalid value \"x\" for flag -c: parse e");
  EXPECT_NE(flags.parse({"-c=99999999999999999999"}).output.find(": value out of range\n"), std::string::npos);
  // Every duration option is a limit: a negative one is an error, and a
  // number without a unit says what is missing.
  const std::pair<std::string, std::string> badDurations[] = {
      {"soon", "parse error"},
      {"-1s", "negative duration"},
      {"-0.5ms", "negative duration"},
      {"3", "missing unit in duration (ns, us, ms, s, m or h)"},
      {"1.5", "missing unit in duration (ns, us, ms, s, m or h)"},
      {"3x", "parse error"},
      {"99999999h", "value out of range"},
  };
  for (const auto& [text, why] : badDurations) {
    SCOPED_TRACE(text);
    // Passed as an argument of its own, so "-1s" is read as the value despite its dash.
    FlagSet::Result result = flags.parse({"-timeout", text});
    EXPECT_EQ(result.outcome, Outcome::error);
    // A search from position 0 only tests that the output starts with the message; the help text
    // after it is not compared.
    EXPECT_EQ(result.output.rfind("invalid value \"" + text + "\" for flag -timeout: " + why + "\n", 0), 0u)
        << result.output;
  }
  // Zero is a valid limit and needs no unit, unlike the "3" refused above.
  EXPECT_EQ(flags.parse({"-timeout=0"}).outcome, Outcome::ok);
  EXPECT_EQ(timeout, 0ns);
}

}  // namespace
}  // namespace dhgreet
