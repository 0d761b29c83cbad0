// dhgreet: runs the exchange against a server and prints its greeting.
#include <cstdio>
#include <string>

#include "client/client.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  using namespace dhgreet;
  ClientOptions options;
  FlagSet flags(argc > 0 ? argv[0] : "dhgreet");
  flags.addString("addr", &options.address, "localhost:8081", "server `address` to connect to");
  flags.addBool("verbose", &options.verbose, false,
                "log A, B, s and the key to standard error (insecure!)");
  flags.addDuration("timeout", &options.timeout, std::chrono::seconds(10),
                    "time limit for connecting and for the whole reply");
  parseOrExit(flags, argc, argv);

  ClientOutcome outcome = runClient(options);
  if (!outcome.ok) {
    std::fprintf(stderr, "dhgreet: %s\n", outcome.text.c_str());
    return 1;
  }
  std::printf("%s\n", outcome.text.c_str());
  return 0;
}
