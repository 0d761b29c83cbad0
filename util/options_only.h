// Command lines of programs that take options and nothing else.
#ifndef DHGREET_UTIL_OPTIONS_ONLY_H_
#define DHGREET_UTIL_OPTIONS_ONLY_H_

#include "util/flags.h"

namespace dhgreet {

// Parses argv[1..] as parseOrExit does, and treats an argument left after
// the options (after a lone "--" too) as an option error: it writes
// "unexpected argument %q" and the help text to standard error and exits
// with status 2.
void parseOptionsOnlyOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace dhgreet

#endif  // DHGREET_UTIL_OPTIONS_ONLY_H_
