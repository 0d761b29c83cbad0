// dhgreetd: the key-agreement server.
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
  bool verbose = false;
  std::string address;
  FlagSet flags(argc > 0 ? argv[0] : "dhgreetd");
  defineServerFlags(flags, &address, &verbose);
  // Arguments after the options are ignored.
  if (std::optional<int> status = reportParsing(flags.parse(argumentsOf(argc, argv)))) return *status;

  // Writes to a closed connection must fail with EPIPE, not kill the process.
  port::ignoreBrokenPipe();
  // On io_uring where the kernel allows it, else on epoll; no option sets
  // a tunable.
  if (std::optional<int> status = serveOnIoUring(address, verbose)) return *status;
  return serve(address, verbose, Settings{});
}
