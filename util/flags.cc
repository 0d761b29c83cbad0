/*
 * Fills the caller's variables from command-line options and converts durations to and from text.
 * The add methods store the default in the caller's variable and keep a Flag with an untyped
 * pointer to it. parse() walks the arguments, looks each name up with find() and hands the text to
 * set(), which converts it by kind and writes through the pointer. A failure travels as a string
 * into the Result, followed by helpText(), and reportParsing() turns that Result into output and
 * an exit status. Options must be registered before parse() runs.
 */
#include "util/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "util/quote.h"

namespace dhgreet {
namespace {

// Splits "`name` rest" usage into the value's name and the usage without
// the back quotes; without back quotes the name comes from the kind.
std::pair<std::string, std::string> valueNameAndUsage(const std::string& usage,
                                                      std::string_view kindName) {
  // "listen on `address`" gives the name "address" and the usage "listen on address". A back quote
  // without a partner is left in the text.
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string plain = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, plain};
    }
  }
  return {std::string(kindName), usage};
}

bool parseBool(std::string_view text, bool* out) {
  static constexpr std::string_view on[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view off[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression stores the value and then returns true; text in neither list leaves *out
  // untouched.
  if (std::find(std::begin(on), std::end(on), text) != std::end(on)) return *out = true, true;
  if (std::find(std::begin(off), std::end(off), text) != std::end(off)) return *out = false, true;
  return false;
}

}  // namespace

// Adds up number and unit pairs as a magnitude and applies the sign last: "1h30m" is 3600000000000
// + 30 * 60000000000 = 5400000000000 ns. *out is written only on success.
std::errc parseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  constexpr std::errc ok{}, invalid = std::errc::invalid_argument;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return *out = std::chrono::nanoseconds(0), ok;
  if (s.empty()) return invalid;
  static constexpr std::pair<std::string_view, std::int64_t> units[] = {
      {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
      {"ms", 1000000},     {"s", 1000000000},    {"m", 60000000000},  {"h", 3600000000000}};
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double number = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') number = number * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        number += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "5.s" pass, ".s" does not.
    if (!digits) return invalid;
    // The unit runs up to the next digit or point and is compared whole, so "ms" is never read as
    // "m" followed by a stray "s".
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    auto it = std::find_if(std::begin(units), std::end(units), [&](auto& p) { return p.first == unit; });
    if (it == std::end(units)) return invalid;
    total += number * static_cast<long double>(it->second);
    s.remove_prefix(u);
  }
  // Rounded to whole nanoseconds, it must stay below 2^63.
  const long double rounded = total + 0.5L;
  // Checked before the cast, because converting a floating value that does not fit an int64 is
  // undefined. The sign is not applied yet, so -2^63 is out of range as well.
  if (!(rounded < 9223372036854775808.0L)) return std::errc::result_out_of_range;
  auto ns = static_cast<std::int64_t>(rounded);
  *out = std::chrono::nanoseconds(negative ? -ns : ns);
  return ok;
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as unsigned gives the right magnitude even for the lowest int64, whose signed
  // negation would overflow.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // The whole and fractional parts of u / unit, without trailing zeros.
  auto fraction = [](std::uint64_t value, std::uint64_t unit) {
    std::string text = std::to_string(value / unit);
    std::uint64_t rest = value % unit;
    if (rest != 0) {
      // Adding unit keeps the leading zeros of the fraction: for 1050000 in units of 1000000, rest
      // is 50000, the sum prints as "1050000", and dropping its first digit and the trailing zeros
      // leaves "05", so the result is "1.05".
      std::string digits = std::to_string(rest + unit).substr(1);
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  std::uint64_t hours = u / 3600000000000, minutes = u / 60000000000 % 60;
  std::string text = fraction(u % 60000000000, 1000000000) + "s";
  // Once there are hours the minutes are written even when zero: one hour is "1h0m0s".
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + text;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + text;
  return sign + text;
}

void FlagSet::addString(std::string name, std::string* value, std::string defaultValue,
                        std::string usage) {
  *value = defaultValue;
  // The default is quoted for the help; an empty one is stored as no text at all, so that no
  // "(default ...)" appears. The other add methods treat false and zero the same way.
  flags_.push_back({std::move(name), Kind::string, value,
                    defaultValue.empty() ? "" : quote(defaultValue), std::move(usage)});
}

void FlagSet::addBool(std::string name, bool* value, bool defaultValue, std::string usage) {
  *value = defaultValue;
  flags_.push_back({std::move(name), Kind::boolean, value, defaultValue ? "true" : "", std::move(usage)});
}

void FlagSet::addInt(std::string name, std::int64_t* value, std::int64_t defaultValue,
                     std::string usage) {
  *value = defaultValue;
  flags_.push_back({std::move(name), Kind::integer, value,
                    defaultValue == 0 ? "" : std::to_string(defaultValue), std::move(usage)});
}

void FlagSet::addDuration(std::string name, std::chrono::nanoseconds* value,
                          std::chrono::nanoseconds defaultValue, std::string usage) {
  *value = defaultValue;
  flags_.push_back({std::move(name), Kind::duration, value,
                    defaultValue.count() == 0 ? "" : formatDuration(defaultValue), std::move(usage)});
}

// Returns the first match in order of registration. The pointer goes into flags_, so adding
// another option may invalidate it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// The casts rely on kind matching the type behind value, which the add methods ensure by setting
// both together. On failure the caller's variable keeps its earlier value.
std::string FlagSet::set(Flag& flag, const std::string& text) {
  switch (flag.kind) {
    case Kind::string:
      *static_cast<std::string*>(flag.value) = text;
      return "";
    case Kind::boolean:
      return parseBool(text, static_cast<bool*>(flag.value)) ? "" : "parse error";
    case Kind::integer: {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc::result_out_of_range) return "value out of range";
      // from_chars stops at the first character it cannot use, so the comparison with the end
      // rejects "12x". It takes no leading plus either.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return "parse error";
      *static_cast<std::int64_t*>(flag.value) = n;
      return "";
    }
    case Kind::duration: {
      std::chrono::nanoseconds d{};
      const std::errc parsed = parseDuration(text, &d);
      if (parsed == std::errc::result_out_of_range) return "value out of range";
      if (parsed != std::errc{}) {
        // Tells a forgotten unit from plain nonsense: "10" gets the hint about units, while "-" or
        // "abc" is a parse error.
        const bool number = !text.empty() && text.find_first_not_of("+-0123456789.") == std::string::npos &&
                            text.find_first_of("0123456789") != std::string::npos;
        return number ? "missing unit in duration (ns, us, ms, s, m or h)" : "parse error";
      }
      // Tested on the parsed value, so "-5s" is refused but "-0s" is zero and passes.
      if (d < std::chrono::nanoseconds::zero()) return "negative duration";
      *static_cast<std::chrono::nanoseconds*>(flag.value) = d;
      return "";
    }
  }
  return "parse error";
}

std::string FlagSet::helpText() const {
  std::string out = "Usage of " + program_ + ":\n";
  // Pointers are sorted instead of the flags, which leaves flags_ in order of registration.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    // Indexed by the number of the Kind, so the order must follow that enum. A switch has an empty
    // name because it takes no value.
    static constexpr std::string_view kindNames[] = {"string", "", "int", "duration"};
    auto [valueName, usage] = valueNameAndUsage(f->usage, kindNames[static_cast<int>(f->kind)]);
    std::string line = "  -" + f->name;
    if (!valueName.empty()) line += " " + valueName;
    // One-letter options without a value name keep the usage on their line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f->defaultText.empty()) line += " (default " + f->defaultText + ")";
    out += line + "\n";
  }
  return out;
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  Result result;
  // Options set before the failing one keep their new values; only the outcome and output record
  // the error.
  auto fail = [&](std::string message) {
    result.outcome = Outcome::error;
    result.output = message + "\n" + helpText();
    return result;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        // Steps over the "--" so that it does not show up in rest.
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x" and "-=x", so the name below has at least one character before any "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=": "-a=b=c" gives the name "a" and the value "b=c". hasValue keeps
    // "-a=", an empty value, apart from "-a".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Looked at only after find() fails, so a program can register its own "h" or "help".
      if (name == "help" || name == "h") {
        result.outcome = Outcome::help;
        result.output = helpText();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::boolean) {
      // A switch never takes the next argument: in "-v false" the switch is on and "false" ends
      // the options.
      if (!hasValue) value = "true";
      if (std::string why = set(*flag, value); !why.empty())
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + why);
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // i already points past the option, so this takes its value and moves on to the next one.
      value = args[i++];
    }
    if (std::string why = set(*flag, value); !why.empty())
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::optional<int> FlagSet::Result::exitStatus() const {
  switch (outcome) {
    case Outcome::ok:
      return std::nullopt;
    case Outcome::help:
      return 0;
    case Outcome::error:
      return 2;
  }
  return 2;
}

std::vector<std::string> argumentsOf(int argc, char** argv) {
  // With argc 0 the range from argv + 1 to argv + argc would run backwards.
  if (argc <= 0) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<int> reportParsing(const FlagSet::Result& result) {
  std::optional<int> status = result.exitStatus();
  if (status) {
    std::fwrite(result.output.data(), 1, result.output.size(), stderr);
    std::fflush(stderr);
  }
  return status;
}

}  // namespace dhgreet
