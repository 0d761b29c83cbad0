// dhgreet-null-server (bench/null_server_linux.cc): the TCP floor that
// dhgreetd is measured against. What its two event loops share.
#ifndef DHGREET_BENCH_NULL_SERVER_H_
#define DHGREET_BENCH_NULL_SERVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dhgreet::null_server {

// What dhgreetd reads (A) and writes (B, then the IV and the sealed
// greeting, which leave with the end of stream).
inline constexpr std::size_t requestBytes = 96;
inline constexpr std::size_t valueBytes = 96;
inline constexpr std::size_t tailBytes = 16 + 32;

// The 144 reply bytes, the same for every connection: not a valid key
// exchange, which dhgreet-bench without -verify does not check.
inline constexpr std::array<std::uint8_t, valueBytes + tailBytes> reply = [] {
  std::array<std::uint8_t, valueBytes + tailBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x5a ^ i);
  return bytes;
}();

// Serves `listener` (listening, non-blocking, bound to `bound`) on io_uring
// until `signals` (a signalfd of SIGTERM and SIGINT) becomes readable, and
// returns the exit status; says "dhgreet-null-server: io_uring on BOUND" on
// standard error once the ring is set up. Returns nothing, after saying why on standard error, when
// io_uring cannot be used (not built, or refused by the kernel) before any
// connection was taken: the caller then serves on epoll.
std::optional<int> serveOnUring(int listener, int signals, const std::string& bound);

}  // namespace dhgreet::null_server

#endif  // DHGREET_BENCH_NULL_SERVER_H_
