// dhgreet: runs the exchange against a server and prints its greeting.
#include <cstdio>
#include <optional>
#include <string>

#include "client/client.h"
#include "port/port.h"
#include "util/flags.h"
#include "util/options_only.h"

int main(int argc, char** argv) {
  using namespace dhgreet;
  const ClientOptions defaults;
  ClientOptions options;
  FlagSet flags(argc > 0 ? argv[0] : "dhgreet");
  flags.addString("addr", &options.address, defaults.address, "server `address` to connect to");
  flags.addBool("verbose", &options.verbose, defaults.verbose,
                "log A, B, s and the key to standard error (insecure!)");
  flags.addDuration("timeout", &options.timeout, defaults.timeout,
                    "time limit for connecting and for the whole reply");
  if (std::optional<int> status = reportParsing(parseOptionsOnly(flags, argumentsOf(argc, argv)))) return *status;

  ClientOutcome outcome = runClient(options);
  if (!outcome.ok) {
    std::fprintf(stderr, "dhgreet: %s\n", outcome.text.c_str());
    return 1;
  }
  port::useUtf8Console();
  std::printf("%s\n", outcome.text.c_str());
  return 0;
}
