// Command-line options in the style every dhgreet program shares.
//
// An option is "-name" or "--name", its value after "=" in the same argument
// or, for options that take one, in the next argument (taken unchanged, even
// when it begins with a dash). A switch given alone is on; with "=" it takes
// one of 1 t T TRUE true True 0 f F FALSE false False. Parsing stops at the
// first argument that is not an option (a lone "-" is not one) and just after
// a lone "--"; the rest is left alone. An option given twice keeps its last
// value. "-h" and "-help" ask for the help text.
//
// The FlagSet points at variables owned by the caller; they must outlive it.
#ifndef DHGREET_UTIL_FLAGS_H_
#define DHGREET_UTIL_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dhgreet {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The usage text may name the value in back quotes (`address`); the help
  // text then shows that name and drops the quotes.
  void addString(std::string name, std::string* value, std::string defaultValue, std::string usage);
  void addBool(std::string name, bool* value, bool defaultValue, std::string usage);
  void addInt(std::string name, std::int64_t* value, std::int64_t defaultValue, std::string usage);
  // Durations are written as decimal numbers with units, e.g. "10s", "1.5m",
  // "300ms", "1h30m"; "0" alone is zero. Every duration option is a limit,
  // so a negative value is an option error.
  void addDuration(std::string name, std::chrono::nanoseconds* value,
                   std::chrono::nanoseconds defaultValue, std::string usage);

  enum class Outcome { ok, help, error };
  struct Result {
    Outcome outcome = Outcome::ok;
    std::string output;  // what goes to standard error: message and help text
    std::vector<std::string> rest;  // the arguments after the options

    // The status the program exits with when parsing ends it: 0 after a
    // help request, 2 after an option error; none when it goes on.
    std::optional<int> exitStatus() const;
  };
  // Parses the arguments that follow the program's name.
  Result parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and two lines per option, in name order.
  std::string helpText() const;

 private:
  enum class Kind { string, boolean, integer, duration };
  struct Flag {
    std::string name;
    Kind kind;
    void* value;
    std::string defaultText;  // as shown in the help; empty shows none
    std::string usage;
  };
  Flag* find(std::string_view name);
  // Empty on success, otherwise the reason ("parse error", ...).
  std::string set(Flag& flag, const std::string& text);

  std::string program_;
  std::vector<Flag> flags_;
};

// The arguments that follow the program's name, argv[1..]; none when argc
// is 0.
std::vector<std::string> argumentsOf(int argc, char** argv);

// What a program's main does with the result of parsing: when parsing ends
// the program (a help request, an option error) writes result.output to
// standard error and returns result.exitStatus(), which main returns;
// otherwise writes nothing and returns none.
std::optional<int> reportParsing(const FlagSet::Result& result);

// Parses a duration as addDuration describes: std::errc{} when it is
// one, result_out_of_range when it is well formed but beyond what a
// nanosecond count holds (about 292 years), invalid_argument otherwise.
std::errc parseDuration(std::string_view text, std::chrono::nanoseconds* out);
// Renders a duration in the same form: "10s", "1m30s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace dhgreet

#endif  // DHGREET_UTIL_FLAGS_H_
