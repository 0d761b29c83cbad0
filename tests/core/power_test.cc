// Both exponentiation paths (GMP and AVX-512 IFMA) against mpz_powm, on the
// edges of the radix-2^52 and CRT arithmetic and on random values. Every run
// tests the GMP path; the IFMA path where the processor has it.
#include "crypto/power_internal.h"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "crypto/group.h"
#include "crypto/power_batch.h"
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
  (void)cpuHasIt;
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

// Batches of every size, each with an edge base (and an edge exponent) in
// one lane beside random lanes, the edge moving from lane to lane; calls
// longer than a batch run as several. Every lane must agree with mpz_powm,
// and every exponent's B with g^e: through powerModBatch and
// generatorPowerBatch on each path, and through the batch kernels
// themselves at every count (the entry points take the single kernels for
// the smallest batches).
TEST_F(Paths, BatchesAgreeWithMpzPowmLaneByLane) {
  const auto bases = edgeBases();
  const auto exponents = edgeExponents();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(17);
  struct Batch {
    std::vector<mpz_class> x, e;
  };
  std::vector<Batch> batches;
  std::size_t edge = 0;
  for (std::size_t size : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 20}) {
    for (std::size_t b = 0; b < bases.size(); ++b, ++edge) {
      Batch batch;
      for (std::size_t lane = 0; lane < size; ++lane) {
        const bool here = lane == edge % size;
        batch.x.push_back(here ? bases[b] : mpz_class(rng.get_z_bits(768)));
        batch.e.push_back(here || lane % 3 == 1 ? exponents[(edge + lane) % exponents.size()]
                                                : mpz_class(rng.get_z_bits(768)));
      }
      batches.push_back(batch);
    }
  }
  if (power_internal::ifmaAvailable()) {
    for (const Batch& batch : batches) {
      if (batch.x.size() > batchLanes) continue;
      std::vector<Number> x, e, powers(batch.x.size()), generated(batch.x.size());
      for (const auto& v : batch.x) x.push_back(toNumber(v % m));
      for (const auto& v : batch.e) e.push_back(toNumber(v));
      power_internal::batch::powerModM(x.data(), e.data(), powers.data(), x.size());
      power_internal::batch::generatorPowerModM(e.data(), generated.data(), x.size());
      for (std::size_t lane = 0; lane < x.size(); ++lane) {
        SCOPED_TRACE("kernel, " + std::to_string(x.size()) + " lanes, lane " + std::to_string(lane) + ", base " +
                     batch.x[lane].get_str(16) + ", exponent " + batch.e[lane].get_str(16));
        mpz_class expected;
        mpz_powm(expected.get_mpz_t(), batch.x[lane].get_mpz_t(), batch.e[lane].get_mpz_t(), m.get_mpz_t());
        EXPECT_EQ(toMpz(powers[lane]), expected);
        EXPECT_EQ(toMpz(generated[lane]), reference(2, batch.e[lane]) % m);
      }
    }
  }
  forEachPath([&] {
    for (const Batch& batch : batches) {
      std::vector<Number> x, e;
      for (const auto& v : batch.x) x.push_back(toNumber(v));
      for (const auto& v : batch.e) e.push_back(toNumber(v));
      std::vector<Number> powers(x.size()), generated(x.size());
      powerModBatch(x, e, powers);
      generatorPowerBatch(e, generated);
      for (std::size_t lane = 0; lane < x.size(); ++lane) {
        SCOPED_TRACE("batch of " + std::to_string(x.size()) + ", lane " + std::to_string(lane) + ", base " +
                     batch.x[lane].get_str(16) + ", exponent " + batch.e[lane].get_str(16));
        EXPECT_EQ(toMpz(powers[lane]), reference(batch.x[lane], batch.e[lane]));
        EXPECT_EQ(toMpz(generated[lane]), reference(2, batch.e[lane]));
      }
    }
  });
}

}  // namespace
}  // namespace dhgreet
