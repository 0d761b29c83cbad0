// The option parser on an argument vector built from the input, split at
// NUL bytes, with the server's options. Besides not crashing, the outcome
// must be consistent:
//  - parsing is deterministic;
//  - success writes nothing, help writes the help text, an error writes a
//    message and then the help text; the exit status is none, 0 and 2;
//  - what is left is a tail of the arguments, and the consumed head parsed
//    alone gives the same values and leaves nothing;
//  - taking options only, anything left is an option error that names it;
//  - a duration that parses prints as a text that parses back to it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/options.h"
#include "util/flags.h"
#include "util/options_only.h"
#include "util/quote.h"

namespace {

using dhgreet::FlagSet;

struct Parsed {
  FlagSet::Result result;
  std::string address;
  bool verbose = false;
  std::string help;
};

Parsed parseServer(const std::vector<std::string>& args, bool optionsOnly = false) {
  Parsed p;
  FlagSet flags("dhgreetd");
  dhgreet::defineServerFlags(flags, &p.address, &p.verbose);
  p.result = optionsOnly ? dhgreet::parseOptionsOnly(flags, args) : flags.parse(args);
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
      if (r.exitStatus()) fail("success with an exit status");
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
      if (r.exitStatus() != 0) fail("help without status 0");
      if (r.output != first.help) fail("help without the help text");
      break;
    case FlagSet::Outcome::error: {
      if (r.exitStatus() != 2) fail("an option error without status 2");
      if (!endsWith(r.output, "\n" + first.help) || r.output.size() == first.help.size() + 1)
        fail("error without a message and the help text");
      break;
    }
  }

  const Parsed only = parseServer(args, true);
  const FlagSet::Result& o = only.result;
  if (r.outcome != FlagSet::Outcome::ok || r.rest.empty()) {
    if (o.outcome != r.outcome || o.output != r.output || o.rest != r.rest)
      fail("options only differs with nothing left");
  } else if (o.outcome != FlagSet::Outcome::error || o.exitStatus() != 2 ||
             o.output != "unexpected argument " + dhgreet::quote(r.rest.front()) + "\n" + first.help) {
    fail("options only takes what is left without naming it");
  }

  for (const std::string& arg : args) {
    std::chrono::nanoseconds d{}, back{};
    if (dhgreet::parseDuration(arg, &d) != std::errc{}) continue;
    std::string text = dhgreet::formatDuration(d);
    if (dhgreet::parseDuration(text, &back) != std::errc{} || back != d) {
      std::fprintf(stderr, "duration %s -> %lld ns -> %s\n", arg.c_str(), static_cast<long long>(d.count()),
                   text.c_str());
      fail("a duration does not print back");
    }
  }
  return 0;
}
