#include "crypto/random.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/errors.h"

namespace dhgreet {
namespace {

// A source whose every 4-byte word is the next number of a sequence, so
// that each byte it ever gave can be told apart; it fails when asked to.
struct Sequence {
  static inline std::uint32_t next = 0;
  static inline int calls = 0;
  static inline bool fail = false;
  static std::error_code fill(std::span<std::uint8_t> out) {
    ++calls;
    if (fail) return CryptoErrc::randomFailed;
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4, ++next) std::memcpy(out.data() + i, &next, 4);
    return {};
  }
  static void reset() { next = 0, calls = 0, fail = false; }
};

std::vector<std::uint32_t> words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Sessions' draws (b, then the IV) over several refills: one refill per 16
// sessions, and no byte handed out twice.
TEST(RandomPool, HandsOutEachByteOnceAndRefillsOncePerSixteenSessions) {
  Sequence::reset();
  RandomPool pool(Sequence::fill);
  std::set<std::uint32_t> seen;
  constexpr int sessions = 5 * RandomPool::sessions;
  for (int i = 0; i < sessions; ++i) {
    SCOPED_TRACE(i);
    std::uint8_t b[elementBytes], iv[16];
    ASSERT_FALSE(pool.draw(b));
    ASSERT_FALSE(pool.draw(iv));
    for (std::uint32_t w : words(b)) EXPECT_TRUE(seen.insert(w).second) << w;
    for (std::uint32_t w : words(iv)) EXPECT_TRUE(seen.insert(w).second) << w;
  }
  EXPECT_EQ(Sequence::calls, 5);
  // Nothing skipped either: the pool hands out what the source gave, in order.
  EXPECT_EQ(seen.size(), sessions * RandomPool::sessionBytes / 4);
  EXPECT_EQ(*seen.rbegin(), seen.size() - 1);
}

TEST(RandomPool, DrawsOfOtherSizes) {
  struct Case {
    const char* what;
    std::size_t first, second;
    int calls;  // the source's calls for both
  };
  const Case cases[] = {
      {"larger than the pool: straight from the source", RandomPool::poolBytes + 1, 16, 2},
      {"the whole pool, then one more byte", RandomPool::poolBytes, 1, 2},
      {"not what is left: the rest is discarded", RandomPool::poolBytes - 8, 16, 2},
      {"exactly what is left", RandomPool::poolBytes - 16, 16, 1},
      {"nothing", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sequence::reset();
    RandomPool pool(Sequence::fill);
    std::vector<std::uint8_t> first(c.first), second(c.second);
    ASSERT_FALSE(pool.draw(first));
    ASSERT_FALSE(pool.draw(second));
    EXPECT_EQ(Sequence::calls, c.calls);
    std::vector<std::uint32_t> all = words(first), more = words(second);
    all.insert(all.end(), more.begin(), more.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a word handed out twice";
  }
}

// A failed refill is the source's error, with nothing handed out; the pool
// then refills at the next draw.
TEST(RandomPool, AFailedRefillIsReportedAndTheNextDrawRecovers) {
  Sequence::reset();
  RandomPool pool(Sequence::fill);
  std::uint8_t iv[16];
  for (std::size_t i = 0; i < RandomPool::poolBytes / sizeof iv; ++i) ASSERT_FALSE(pool.draw(iv));
  Sequence::fail = true;
  std::fill(std::begin(iv), std::end(iv), 0xff);
  EXPECT_EQ(pool.draw(iv), make_error_code(CryptoErrc::randomFailed));
  EXPECT_TRUE(std::all_of(std::begin(iv), std::end(iv), [](std::uint8_t x) { return x == 0; }));
  std::vector<std::uint8_t> large(RandomPool::poolBytes * 2, 0xff);
  EXPECT_EQ(pool.draw(large), make_error_code(CryptoErrc::randomFailed));
  EXPECT_TRUE(std::all_of(large.begin(), large.end(), [](std::uint8_t x) { return x == 0; }));
  Sequence::fail = false;
  const int calls = Sequence::calls;
  ASSERT_FALSE(pool.draw(iv));
  EXPECT_EQ(Sequence::calls, calls + 1);
  EXPECT_EQ(words(iv)[0], RandomPool::poolBytes / 4) << "the refill's first bytes";
}

// The server's source over libcrypto: b and IVs across several refills,
// none equal to another, and a draw larger than the pool.
TEST(RandomPool, PooledRandomNeverRepeats) {
  std::set<std::vector<std::uint8_t>> seen;
  for (std::size_t i = 0; i < 4 * RandomPool::sessions; ++i) {
    std::vector<std::uint8_t> b(elementBytes), iv(16);
    ASSERT_FALSE(pooledRandom(b));
    ASSERT_FALSE(pooledRandom(iv));
    EXPECT_TRUE(seen.insert(b).second);
    EXPECT_TRUE(seen.insert(iv).second);
  }
  std::vector<std::uint8_t> large(3 * RandomPool::poolBytes), zeros(large.size());
  ASSERT_FALSE(pooledRandom(large));
  EXPECT_NE(large, zeros);
  EXPECT_TRUE(seen.insert(std::vector<std::uint8_t>(large.begin(), large.begin() + 16)).second);
}

}  // namespace
}  // namespace dhgreet
