// The client half of the exchange, for checking a server in one command.
#ifndef DHGREET_CLIENT_CLIENT_H_
#define DHGREET_CLIENT_CLIENT_H_

#include <chrono>
#include <string>

#include "crypto/random.h"

namespace dhgreet {

struct ClientOptions {
  std::string address = "127.0.0.1:8081";  // an empty host means localhost
  bool verbose = false;                     // log A, B, s and the key
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // connect; whole reply
  RandomSource random = secureRandom;                           // where a comes from (tests)
};

struct ClientOutcome {
  bool ok = false;
  std::string text;  // the greeting's text on success, else one line saying why
};

// Connects, sends A = g^a for a fresh secret a, reads the 144-byte reply,
// derives the key, decrypts the greeting and compares all 32 bytes.
ClientOutcome runClient(const ClientOptions& options);

}  // namespace dhgreet

#endif  // DHGREET_CLIENT_CLIENT_H_
