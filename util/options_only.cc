#include "util/options_only.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/quote.h"

namespace dhgreet {

void parseOptionsOnlyOrExit(FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> rest = parseOrExit(flags, argc, argv);
  if (rest.empty()) return;
  const std::string output = "unexpected argument " + quote(rest.front()) + "\n" + flags.helpText();
  std::fwrite(output.data(), 1, output.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace dhgreet
