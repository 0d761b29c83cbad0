// The accept loop: one session per connection, spread over one io_context
// per core, each run by a thread of its own.
#ifndef DHGREET_SERVER_SERVER_H_
#define DHGREET_SERVER_SERVER_H_

#include <chrono>
#include <string_view>

namespace dhgreet {

// Pause after a failed accept before the next attempt.
inline constexpr std::chrono::milliseconds acceptBackoff{200};

// Listens on `address` and serves for ever, each session logging its
// secrets too when `verbose`. Returns only when the listener cannot be
// opened, after logging "Listen:" and the error; the status is 1.
int serve(std::string_view address, bool verbose);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_SERVER_H_
