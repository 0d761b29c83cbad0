// dhgreet: runs the exchange against a server and prints its greeting.
#include <cstdio>
#include <optional>
#include <string>

#include "client/client.h"
#include "port/port.h"
#include "util/address.h"
#include "util/errors.h"
#include "util/flags.h"
#include "util/options_only.h"
#include "util/quote.h"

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
  // An address that does not parse is a bad option value, status 2, as for
  // dhgreet-bench: found before any connection is tried.
  std::string host, port;
  if (std::error_code error = splitDialAddress(options.address, &host, &port)) {
    std::fprintf(stderr, "dhgreet: bad address %s: %s\n", quote(options.address).c_str(), describe(error).c_str());
    return 2;
  }

  ClientOutcome outcome = runClient(options);
  if (!outcome.ok) {
    std::fprintf(stderr, "dhgreet: %s\n", outcome.text.c_str());
    return 1;
  }
  port::useUtf8Console();
  std::printf("%s\n", outcome.text.c_str());
  return 0;
}
