// What the server does per session outside the arithmetic and the
// transport, on the steady path: drawing b and the IV, logging B, deriving
// the key and sealing the greeting. None of it allocates once warm, with
// the log written at once or through the background buffer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bench/allocation_count.h"
#include "crypto/group.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "util/log.h"

namespace dhgreet {
namespace {

// One session's share; false if anything failed.
bool session(const Number& publicValue, const Number& shared, int i) {
  Number b;
  if (drawExponent(&b, pooledRandom)) return false;
  log("B:", toDecimal(publicValue));
  log("n", i, -i);
  Key key;
  if (deriveKey(shared, &key)) return false;
  Iv iv;
  Sealed sealed;
  return !pooledRandom(iv) && !sealGreeting(key, iv, &sealed);
}

TEST(SteadyPath, ASessionsDrawsLogKeyAndSealAllocateNothing) {
  ASSERT_TRUE(allocation_count::countsLibcrypto());
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  setLogDescriptor(null);
  const Number publicValue = Number::fromHex("1234567890abcdef1234567890abcdef1234567890abcdef");
  const Number shared = modulusMinusOne;
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background log" : "log written at once");
    if (background) startBackgroundLog(1 << 20);
    // Warm: the thread's pool, sealer, stamp and line buffer exist.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(session(publicValue, shared, i));
    const std::uint64_t before = allocation_count::total();
    bool ok = true;
    for (int i = 0; i < 200; ++i) ok = session(publicValue, shared, i) && ok;  // over 12 refills of the pool
    const std::uint64_t allocations = allocation_count::total() - before;
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0u);
    if (background) EXPECT_TRUE(stopBackgroundLog(std::chrono::seconds(2)));
  }
  setLogDescriptor(2);
  ::close(null);
}

}  // namespace
}  // namespace dhgreet
