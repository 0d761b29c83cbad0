// Listening sockets passed by a service manager (socket activation: systemd,
// systemd-socket-activate), as descriptors 3 and up under LISTEN_FDS and
// LISTEN_PID.
#ifndef DHGREET_SERVER_ACTIVATION_H_
#define DHGREET_SERVER_ACTIVATION_H_

#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include "transport/io.h"
#include "util/settings.h"

namespace dhgreet {

// Takes ownership of `fd`, which must be a listening TCP socket (IPv4 or
// IPv6), into `listener`, and gives it the socket options of
// applySocketSettings so that the connections it accepts carry them
// whoever created it. Refuses anything else with "Socket operation on
// non-socket", leaving `fd` open.
std::error_code adoptListener(int fd, const Settings& settings, Acceptor* listener);

// Appends one listener per descriptor passed to this process (sd_listen_fds,
// which ignores them unless LISTEN_PID is this process, and removes the
// variables from the environment). None passed: appends nothing and
// succeeds. Fails on the first descriptor that adoptListener refuses.
std::error_code passedListeners(asio::io_context& context, const Settings& settings,
                                std::vector<Acceptor>* listeners);

}  // namespace dhgreet

#endif  // DHGREET_SERVER_ACTIVATION_H_
