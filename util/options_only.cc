/*
 * Lets the flag set parse first, then turns a successful result with arguments left over into an
 * error that names the first of them.
 */
#include "util/options_only.h"

#include "util/quote.h"

namespace dhgreet {

FlagSet::Result parseOptionsOnly(FlagSet& flags, const std::vector<std::string>& args) {
  FlagSet::Result result = flags.parse(args);
  if (result.outcome != FlagSet::Outcome::ok || result.rest.empty()) return result;
  result.outcome = FlagSet::Outcome::error;
  result.output = "unexpected argument " + quote(result.rest.front()) + "\n" + flags.helpText();
  result.rest.clear();
  return result;
}

}  // namespace dhgreet
