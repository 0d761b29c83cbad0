// dhgreetd: the key-agreement server; built twice, as dhgreetd on epoll and
// as its sibling dhgreetd-io_uring on io_uring (server/backend.h).
#include <optional>
#include <string>

#include "port/port.h"
#include "server/backend.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/server.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  using namespace dhgreet;
  // Before anything opens a descriptor or takes time: a closed standard
  // descriptor gets the null device, and a SIGTERM from here on drains (or,
  // before the listeners, ends the start with status 0) instead of killing.
  port::openClosedStandardDescriptors();
  port::holdStopSignals();
  bool verbose = false;
  std::string address;
  FlagSet flags(argc > 0 ? argv[0] : "dhgreetd");
  defineServerFlags(flags, &address, &verbose);
  // Arguments after the options are ignored.
  if (std::optional<int> status = reportParsing(flags.parse(argumentsOf(argc, argv)))) return *status;

  // On io_uring where the kernel allows it: dhgreetd becomes its sibling
  // here, which reads the same options again and serves. Otherwise (and in
  // the sibling) this program serves, on its own backend.
  if (argc > 0) switchToIoUring(argv);

  // Writes to a closed connection must fail with EPIPE, not kill the process.
  port::ignoreBrokenPipe();
  // No option sets a tunable.
  return serve(address, verbose, Settings{});
}
