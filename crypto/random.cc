/*
 * Bytes go from libcrypto through a per-thread pool to callers, and an exponent is read from
 * whichever source its caller passes.
 */
#include "crypto/random.h"

#include <algorithm>

#include <openssl/rand.h>

#include "crypto/libcrypto.h"
#include "crypto/secret.h"

namespace dhgreet {

std::error_code secureRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return cryptoError(CryptoErrc::randomFailed);
  return {};
}

std::error_code RandomPool::draw(std::span<std::uint8_t> out) {
  if (out.size() > poolBytes) {
    if (std::error_code error = source_(out)) {
      wipe(out.data(), out.size());
      return error;
    }
    return {};
  }
  // next_ never exceeds poolBytes, so the subtraction cannot wrap. With next_ at 1700 of 1792, a
  // 96-byte draw finds 92 left, refills and ends with next_ at 96.
  if (out.size() > poolBytes - next_) {
    wipe(pool_.data() + next_, poolBytes - next_);
    // Marked empty before the source runs, so a failed refill cannot leave zeroed bytes to be
    // handed out as random.
    next_ = poolBytes;
    if (std::error_code error = source_(pool_)) {
      wipe(pool_.data(), poolBytes);
      wipe(out.data(), out.size());
      return error;
    }
    next_ = 0;
  }
  std::copy_n(pool_.data() + next_, out.size(), out.data());
  wipe(pool_.data() + next_, out.size());
  next_ += out.size();
  return {};
}

std::error_code pooledRandom(std::span<std::uint8_t> out) {
  thread_local RandomPool pool;
  return pool.draw(out);
}

std::error_code drawExponent(Number* exponent, RandomSource random) {
  SecretBytes<elementBytes> drawn;
  // On failure *exponent keeps its old value.
  if (std::error_code error = random(drawn)) return error;
  *exponent = fromElement(drawn);
  return {};
}

}  // namespace dhgreet
