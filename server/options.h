// The server's command line: -addr and -verbose.
#ifndef DHGREET_SERVER_OPTIONS_H_
#define DHGREET_SERVER_OPTIONS_H_

#include <string>

#include "util/flags.h"

namespace dhgreet {

// Defines -addr (into *address, default ":8081") and -verbose (into
// *verboseSwitch, default false) on `flags`.
inline void defineServerFlags(FlagSet& flags, std::string* address, bool* verboseSwitch) {
  flags.addString("addr", address, ":8081", "TCP server `address`");
  flags.addBool("verbose", verboseSwitch, false, "log all values, including secrets (insecure!)");
}

}  // namespace dhgreet

#endif  // DHGREET_SERVER_OPTIONS_H_
