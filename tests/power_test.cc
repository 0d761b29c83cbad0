// Both exponentiation paths (GMP and AVX-512 IFMA) against mpz_powm, on the
// edges of the radix-2^52 and CRT arithmetic and on random values. Every run
// tests the GMP path; the IFMA path where the processor has it.
#include "exchange/power_internal.h"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "exchange/group.h"
#include "reference.h"

namespace dhgreet {
namespace {

using power_internal::Path;
using testing::testModulus;

using testing::toMpz;
using testing::toNumber;

const mpz_class& p() { return testModulus(); }
const mpz_class m = testModulus() / 4;
const mpz_class top = (mpz_class(1) << 768) - 1;

mpz_class reference(const mpz_class& base, const mpz_class& e) {
  mpz_class r;
  mpz_powm(r.get_mpz_t(), base.get_mpz_t(), e.get_mpz_t(), p().get_mpz_t());
  return r;
}

// The paths this processor can run, each forced in turn; the one chosen at
// start-up is restored afterwards.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.push_back(Path::gmp);
    if (power_internal::ifmaAvailable()) paths_.push_back(Path::ifma);
  }
  void TearDown() override { power_internal::forcePath(startup_); }

  template <class Check>
  void forEachPath(Check check) {
    for (Path path : paths_) {
      SCOPED_TRACE(path == Path::gmp ? "GMP path" : "IFMA path");
      ASSERT_TRUE(power_internal::forcePath(path));
      check();
    }
  }

 private:
  const Path startup_ = power_internal::activePath();
  std::vector<Path> paths_;
};

std::vector<mpz_class> edgeBases() {
  std::vector<mpz_class> bases = {0, 1, 2, 3, m - 1, m, m + 1, p() - 1, p(), p() + 1, top, top - 1};
  for (int k = 2; k * m <= top; ++k) bases.push_back(k * m);  // multiples of m: 2m .. 5m
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(9);
  for (int r = 0; r < 4; ++r) {  // every residue modulo 4, below and above p
    mpz_class x = rng.get_z_bits(766);
    bases.push_back(x - x % 4 + r);
    bases.push_back(p() + x - x % 4 + r);
  }
  return bases;
}

std::vector<mpz_class> edgeExponents() {
  std::vector<mpz_class> exponents = {0, 1, 2, 3, top, p() - 1, p(), m};
  // Single bits at every 52-bit digit boundary, and the top bit.
  for (int d = 1; d * 52 < 768; ++d)
    for (int bit : {d * 52 - 1, d * 52}) exponents.push_back(mpz_class(1) << bit);
  exponents.push_back(mpz_class(1) << 767);
  // The high 5-bit window alone, and a window of all ones at each end.
  exponents.push_back(mpz_class(7) << 765);
  exponents.push_back(mpz_class(31));
  return exponents;
}

TEST(PowerPath, IfmaIsChosenWhereTheProcessorHasIt) {
  bool cpuHasIt = false;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    cpuHasIt = line.find(" avx512ifma") != std::string::npos && line.find(" avx512vl") != std::string::npos;
    break;
  }
#if defined(DHGREET_EXPECT_IFMA)
  EXPECT_EQ(power_internal::ifmaAvailable(), cpuHasIt);
  EXPECT_EQ(power_internal::activePath() == Path::ifma, cpuHasIt);
#else
  EXPECT_FALSE(power_internal::ifmaAvailable()) << "built without the IFMA path";
#endif
  EXPECT_TRUE(power_internal::forcePath(Path::gmp));
  EXPECT_EQ(power_internal::forcePath(Path::ifma), power_internal::ifmaAvailable());
  power_internal::forcePath(power_internal::ifmaAvailable() ? Path::ifma : Path::gmp);
  if (!power_internal::ifmaAvailable()) GTEST_SKIP() << "no IFMA path on this processor or build";
}

TEST_F(Paths, EdgeBasesAndExponentsAgreeWithMpzPowm) {
  const auto bases = edgeBases();
  const auto exponents = edgeExponents();
  std::vector<mpz_class> expected;
  for (const auto& e : exponents)
    for (const auto& x : bases) expected.push_back(reference(x, e));
  forEachPath([&] {
    std::size_t k = 0;
    for (const auto& e : exponents) {
      const Number en = toNumber(e);
      for (const auto& x : bases) {
        SCOPED_TRACE("base " + x.get_str(16) + ", exponent " + e.get_str(16));
        EXPECT_EQ(toMpz(powerMod(toNumber(x), en)), expected[k++]);
      }
      SCOPED_TRACE("generator, exponent " + e.get_str(16));
      EXPECT_EQ(toMpz(generatorPower(en)), reference(2, e));
    }
  });
}

TEST_F(Paths, RandomValuesAgreeWithMpzPowm) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(20261216);
  struct Case {
    mpz_class base, exponent, power, generated;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 40; ++i) {
    // Full-width bases (p and above included) and exponents, and some with
    // leading zero digits.
    mpz_class x = rng.get_z_bits(i % 4 == 0 ? 400 : 768), e = rng.get_z_bits(i % 5 == 0 ? 300 : 768);
    cases.push_back({x, e, reference(x, e), reference(2, e)});
  }
  forEachPath([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE("base " + c.base.get_str(16) + ", exponent " + c.exponent.get_str(16));
      EXPECT_EQ(toMpz(powerMod(toNumber(c.base), toNumber(c.exponent))), c.power);
      EXPECT_EQ(toMpz(generatorPower(toNumber(c.exponent))), c.generated);
    }
  });
}

// Chained as a session would: B = g^b, then s = A^b with A = g^a, both ways.
TEST_F(Paths, SharedSecretsMatch) {
  std::mt19937_64 rng(5);
  auto draw = [&] {
    Number x;
    for (auto& l : x.limb) l = rng();
    return x;
  };
  forEachPath([&] {
    for (int i = 0; i < 8; ++i) {
      const Number a = draw(), b = draw();
      EXPECT_EQ(powerMod(generatorPower(a), b), powerMod(generatorPower(b), a));
    }
  });
}

}  // namespace
}  // namespace dhgreet
