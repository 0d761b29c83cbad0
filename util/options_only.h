// Command lines of programs that take options and nothing else.
#ifndef DHGREET_UTIL_OPTIONS_ONLY_H_
#define DHGREET_UTIL_OPTIONS_ONLY_H_

#include <string>
#include <vector>

#include "util/flags.h"

namespace dhgreet {

// Parses `args` as FlagSet::parse does, and treats an argument left after
// the options (after a lone "--" too) as an option error: its output is
// "unexpected argument %q" and the help text.
FlagSet::Result parseOptionsOnly(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace dhgreet

#endif  // DHGREET_UTIL_OPTIONS_ONLY_H_
