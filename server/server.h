// The server: one session per connection, on one event loop per core, each
// run by a thread of its own and serving the connections it accepts
// (server/accept.h).
#ifndef DHGREET_SERVER_SERVER_H_
#define DHGREET_SERVER_SERVER_H_

#include <string_view>

#include "util/settings.h"

namespace dhgreet {

// Serves on the listening sockets passed by a service manager or, when none
// was passed, on `address` (which is then not even resolved), until SIGTERM;
// then drains: stops accepting at once, lets every open session finish and
// returns 0. It raises the soft limit on descriptors to the hard limit
// first, and keeps room for connections within it (transport/room.h).
// Each session logs its secrets too when `verbose`; `settings`
// holds every tunable the server runs with. Returns 1 when the listener
// cannot be opened or a passed descriptor is not a listening TCP socket,
// and when DHGREETD_METRICS names an address that the metrics endpoint
// (server/metrics.h) cannot listen on, after logging "Listen:" and the
// error ("Listen:metrics endpoint: " and the error for the endpoint's).
int serve(std::string_view address, bool verbose, const Settings& settings);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_SERVER_H_
