// Process limits that a server of many connections, and its load
// generator, need raised.
#ifndef DHGREET_UTIL_LIMITS_H_
#define DHGREET_UTIL_LIMITS_H_

#include <cstddef>

namespace dhgreet {

// Raises the soft limit on open descriptors to the hard limit, which only
// an administrator can raise further. Returns the soft limit in force
// afterwards (0 when it cannot be read). Failing to raise it is not an
// error: the process runs with what it has.
std::size_t raiseDescriptorLimit();

}  // namespace dhgreet

#endif  // DHGREET_UTIL_LIMITS_H_
