// The option parser on an argument vector built from the input, split at
// NUL bytes, with the server's options. Besides not crashing, the outcome
// must be consistent:
//  - parsing is deterministic;
//  - success writes nothing, help writes the help text, an error writes a
//    message and then the help text;
//  - what is left is a tail of the arguments, and the consumed head parsed
//    alone gives the same values and leaves nothing;
//  - a duration that parses prints as a text that parses back to it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/options.h"
#include "util/flags.h"

namespace {

using dhgreet::FlagSet;

struct Parsed {
  FlagSet::Result result;
  std::string address;
  bool verbose = false;
  std::string help;
};

Parsed parseServer(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("dhgreetd");
  dhgreet::defineServerFlags(flags, &p.address, &p.verbose);
  p.result = flags.parse(args);
  p.help = flags.helpText();
  return p;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "inconsistent outcome: %s\n", what);
  std::abort();
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (args.size() == 64) break;
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }

  Parsed first = parseServer(args), again = parseServer(args);
  const FlagSet::Result& r = first.result;
  if (r.outcome != again.result.outcome || r.output != again.result.output || r.rest != again.result.rest ||
      first.address != again.address || first.verbose != again.verbose)
    fail("two parses differ");

  switch (r.outcome) {
    case FlagSet::Outcome::ok: {
      if (!r.output.empty()) fail("success with output");
      if (r.rest.size() > args.size()) fail("more left than given");
      std::vector<std::string> head(args.begin(), args.end() - static_cast<std::ptrdiff_t>(r.rest.size()));
      if (!std::equal(r.rest.begin(), r.rest.end(), args.end() - static_cast<std::ptrdiff_t>(r.rest.size())))
        fail("what is left is not the tail");
      if (!r.rest.empty() && !(head.size() > 0 && head.back() == "--")) {
        const std::string& next = r.rest.front();
        if (next.size() >= 2 && next[0] == '-') fail("stopped at an option");
      }
      Parsed alone = parseServer(head);
      if (alone.result.outcome != FlagSet::Outcome::ok || !alone.result.rest.empty() ||
          alone.address != first.address || alone.verbose != first.verbose)
        fail("the consumed head parses differently");
      break;
    }
    case FlagSet::Outcome::help:
      if (r.output != first.help) fail("help without the help text");
      break;
    case FlagSet::Outcome::error: {
      if (!endsWith(r.output, "\n" + first.help) || r.output.size() == first.help.size() + 1)
        fail("error without a message and the help text");
      break;
    }
  }

  for (const std::string& arg : args) {
    std::chrono::nanoseconds d{}, back{};
    if (!dhgreet::parseDuration(arg, &d)) continue;
    std::string text = dhgreet::formatDuration(d);
    if (!dhgreet::parseDuration(text, &back) || back != d) {
      std::fprintf(stderr, "duration %s -> %lld ns -> %s\n", arg.c_str(), static_cast<long long>(d.count()),
                   text.c_str());
      fail("a duration does not print back");
    }
  }
  return 0;
}
