// Which processes build generatorPower's table (0.5 MB, tens of
// milliseconds): only one that asks for it, as the server does before it
// serves, and only for the path in use. A one-shot client exchange builds
// none. A binary of its own, so that nothing else has run in the process.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "crypto/group.h"
#include "crypto/power_internal.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

using power_internal::Path;
using power_internal::tableBuilt;

TEST(GeneratorTable, BuiltOnlyWhenAskedAndOnlyForThePathInUse) {
  EXPECT_FALSE(tableBuilt(Path::gmp));
  EXPECT_FALSE(tableBuilt(Path::ifma));

  Server server;
  ClientOptions options;
  options.address = "127.0.0.1:" + std::to_string(server.port());
  ClientOutcome outcome = runClient(options);
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_FALSE(tableBuilt(Path::gmp)) << "a one-shot exchange built the table";
  EXPECT_FALSE(tableBuilt(Path::ifma)) << "a one-shot exchange built the table";

  const Path active = power_internal::activePath();
  prepareGeneratorPower();
  EXPECT_TRUE(tableBuilt(active));
  EXPECT_FALSE(tableBuilt(active == Path::gmp ? Path::ifma : Path::gmp));
  const Number e = toNumber((mpz_class(1) << 767) + 12345);
  EXPECT_EQ(generatorPower(e), powerMod(generator, e));
}

}  // namespace
}  // namespace dhgreet::testing
