// What the server counts for its metrics endpoint (server/metrics.h):
// connections accepted, sessions by outcome, the time from accept to
// close, and the accepts that failed.
//
// Counting is cheap enough for every session: each thread adds to a shard
// of its own (one cache line each, relaxed atomics, no lock), and totals()
// sums the shards when the endpoint is read. The counts are the process's,
// from its start; nothing here ever resets them. Safe from any thread.
//
// The outcomes match the session's log lines one for one (the table in
// docs/operating.md#metrics); two of them share a line's text: a deadline
// that passed and a cut for room both log "Read(ya):  read timed out".
#ifndef DHGREET_COUNTERS_COUNTERS_H_
#define DHGREET_COUNTERS_COUNTERS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dhgreet::metrics {

// How a session ended.
enum class Outcome : std::uint8_t {
  greeted,        // the greeting was sent: a "B:" line and no failure after it
  trivialKey,     // "trivial key"
  eof,            // "Read(ya):  EOF"
  unexpectedEof,  // "Read(ya):  unexpected EOF"
  readTimedOut,   // "Read(ya):  read timed out", the handshake deadline passed
  cutForRoom,     // "Read(ya):  read timed out", cut to make room (transport/room.h)
  reset,          // "Read(ya):  Connection reset by peer"
  readFailed,     // "Read(ya):  <error>", any other read failure
  writeFailed,    // "Write(B): <error>", or the bare "<error>" of sending the IV or the greeting
  internalError,  // "NewCipher: <error>", the bare "<error>" of deriving the key, drawing or sealing
                  // the IV; and drawing b, which logs nothing
  exception,      // "Exception: <what>" from the session's own handlers
};
inline constexpr std::size_t outcomeCount = 11;

// The outcome's label value: "greeted", "trivial_key", "eof", ...
std::string_view outcomeLabel(Outcome outcome);

// The outcome of a read of A that failed with `error` (after readFailure's
// mapping of the end of stream).
Outcome readOutcome(const std::error_code& error);

// The upper bounds, in seconds, of the buckets of the time from accept to
// close, below the last bucket (+Inf), for every session and for the
// greeted ones alone. They reach past the handshake deadline and the
// lingering close (30 + 2 s), and 29 and 31 bracket the deadline: a session
// ended by it lasts a little over 30 s, and an edge at 30 exactly would put
// some of those sessions on either side of it.
inline constexpr std::array<double, 18> sessionSecondsBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 29, 31, 60};

void countAccepted();
void countOutcome(Outcome outcome);
// One session's time from its accept to its close, and how it ended.
void observeSession(std::chrono::steady_clock::duration elapsed, Outcome outcome);
// One failed accept.
void countAcceptError(const std::error_code& error);

struct AcceptErrors {
  int value;                // the error's number (errno; a WSA code on Windows)
  std::string description;  // as the "Accept:" line shows it
  std::uint64_t count;
};

// Sessions' times from accept to close: buckets[i] holds those whose time
// was at most sessionSecondsBounds[i] and above the bound before; the last
// one, those above every bound.
struct SessionTimes {
  std::array<std::uint64_t, sessionSecondsBounds.size() + 1> buckets{};
  std::uint64_t count = 0;  // sessions observed (the buckets' sum)
  double seconds = 0;       // their times' sum
};

struct Totals {
  std::uint64_t accepted = 0;
  std::array<std::uint64_t, outcomeCount> outcomes{};
  SessionTimes sessions;  // every session
  SessionTimes greeted;   // the greeted ones
  // By error: first the errors a failing accept meets most (descriptors,
  // memory, a connection aborted in the queue: port::commonAcceptErrors), at
  // 0 until they happen, then any other in the order first seen.
  std::vector<AcceptErrors> acceptErrors;
};

// The counts so far, summed over the threads.
Totals totals();

}  // namespace dhgreet::metrics

#endif  // DHGREET_COUNTERS_COUNTERS_H_
