// The secure random source, and the secret exponents drawn from it.
#ifndef DHGREET_CRYPTO_RANDOM_H_
#define DHGREET_CRYPTO_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "crypto/group.h"

namespace dhgreet {

// Fills `out` from libcrypto's generator. On failure the error is
// libcrypto's own, or "secure random source failed" when it queued none.
std::error_code secureRandom(std::span<std::uint8_t> out);

// Where secrets are drawn from; tests substitute failing sources.
using RandomSource = std::error_code (*)(std::span<std::uint8_t>);

// Random bytes drawn in batches: one call of the source fills a pool of
// `poolBytes`, enough for 16 sessions' b and IV, and each draw hands out
// the next bytes of the pool, wiping them from the pool as it copies them
// out. A draw larger than what is left discards (wipes) the rest and
// refills; a draw larger than the pool goes to the source directly. A
// failed refill returns the source's error, leaves the pool empty and
// `out` zeroed; the next draw tries again. The pool is wiped when it dies.
//
// As secret as the source itself: every byte the source gave is handed
// out once at most, and is in the pool only until then; nothing is derived
// from the bytes or reused. A RandomPool is used by one thread at a time.
class RandomPool {
 public:
  static constexpr std::size_t sessions = 16;
  static constexpr std::size_t sessionBytes = elementBytes + 16;  // b, then the IV
  static constexpr std::size_t poolBytes = sessions * sessionBytes;

  explicit RandomPool(RandomSource source = secureRandom) : source_(source) {}
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  std::error_code draw(std::span<std::uint8_t> out);

 private:
  RandomSource source_;
  SecretBytes<poolBytes> pool_;
  std::size_t next_ = poolBytes;  // the first byte not handed out yet
};

// A RandomSource for the server: draws from this thread's RandomPool over
// secureRandom, so a thread calls libcrypto's generator (and its check for
// a fork, a getpid) once per 16 sessions rather than twice per session.
// The pool is created by the thread's first draw and wiped when the thread
// ends. Not safe across fork: a child would hand out the same bytes as its
// parent, which libcrypto's own check prevents and this pool does not; the
// server does not fork.
std::error_code pooledRandom(std::span<std::uint8_t> out);

// A secret exponent: 96 bytes from `random` read as a Number in [0, 2^768),
// used as it comes (not reduced, not tested). The raw bytes are wiped here.
std::error_code drawExponent(Number* exponent, RandomSource random = secureRandom);

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_RANDOM_H_
