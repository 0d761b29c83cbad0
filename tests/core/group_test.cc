#include "crypto/group.h"

#include <random>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "reference.h"

namespace dhgreet {
namespace {

using testing::Bytes;
using testing::encode96;
using testing::testModulus;

using testing::toMpz;
using testing::toNumber;

const mpz_class& p() { return testModulus(); }
const mpz_class top = (mpz_class(1) << 768) - 1;

// Each constant against its value from the digits as GMP reads them: as a
// number, on the wire, in the check on public values and as a base. The
// shape of p itself (4 * 8573 * c, p - 1 ending in 0x23) is checked in
// security_test.cc.
TEST(Group, ConstantsBehaveAsTheirValues) {
  struct Case {
    const char* name;
    const Number& constant;
    mpz_class value;
    bool trivial;
  };
  const Case cases[] = {
      {"p", modulus, p(), false}, {"p - 1", modulusMinusOne, p() - 1, true}, {"g", generator, 2, false},
      {"0", zero, 0, true},       {"1", one, 1, true},
  };
  const mpz_class e("5d1c0ffee0ddba11", 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toMpz(c.constant), c.value);
    Element encoded = toElement(c.constant);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), encode96(c.value));
    EXPECT_EQ(trivial(c.constant), c.trivial);
    mpz_class want;
    mpz_powm(want.get_mpz_t(), c.value.get_mpz_t(), e.get_mpz_t(), p().get_mpz_t());
    EXPECT_EQ(toMpz(powerMod(c.constant, toNumber(e))), want);
  }
  EXPECT_EQ(mpz_sizeinbase(p().get_mpz_t(), 2), 768u);
}

TEST(Group, TrivialIsExactlyZeroOneAndPMinusOne) {
  const std::pair<mpz_class, bool> cases[] = {
      {0, true}, {1, true}, {p() - 1, true},
      {2, false}, {p() - 2, false}, {p(), false}, {p() + 1, false}, {top - 1, false}, {top, false},
  };
  for (const auto& [x, want] : cases) {
    SCOPED_TRACE(x.get_str(16));
    EXPECT_EQ(trivial(toNumber(x)), want);
  }
}

TEST(Group, ElementEncoding) {
  Element oneEncoded = toElement(one);
  EXPECT_TRUE(std::all_of(oneEncoded.begin(), oneEncoded.end() - 1, [](auto b) { return b == 0; }));
  EXPECT_EQ(oneEncoded.back(), 1);
  EXPECT_EQ(toElement(toNumber((mpz_class(1) << 760) - 1))[0], 0);
  EXPECT_EQ(toElement(toNumber(mpz_class(1) << 760))[0], 1);

  Element ff;
  ff.fill(0xFF);
  EXPECT_EQ(toMpz(fromElement(ff)), top);  // not reduced

  gmp_randclass random(gmp_randinit_default);
  random.seed(7);
  for (int i = 0; i < 200; ++i) {
    mpz_class x = random.get_z_range(p());
    Bytes expected = encode96(x);
    Element e = toElement(toNumber(x));
    ASSERT_EQ(Bytes(e.begin(), e.end()), expected);
    ASSERT_EQ(toMpz(fromElement(e)), x);
  }
}

TEST(Group, Renderings) {
  EXPECT_EQ(toDecimal(zero).view(), "0");
  EXPECT_EQ(toDecimal(one).view(), "1");
  EXPECT_EQ(toDecimal(toNumber(top)).view(), top.get_str(10));
  EXPECT_EQ(toDecimal(toNumber(mpz_class(1) << 64)).view(), "18446744073709551616");
  // Around powers of ten (where the digit count changes, and GMP's
  // conversion may leave a leading zero) up to the largest, 232 digits.
  for (unsigned k : {1u, 19u, 20u, 38u, 100u, 231u}) {
    mpz_class power;
    mpz_ui_pow_ui(power.get_mpz_t(), 10, k);
    for (const mpz_class& x : {mpz_class(power - 1), power, mpz_class(power + 1)}) {
      SCOPED_TRACE(x.get_str(10));
      EXPECT_EQ(toDecimal(toNumber(x)).view(), x.get_str(10));
    }
  }
  EXPECT_EQ(toDecimal(toNumber(top)).view().size(), decimalDigits);
  EXPECT_EQ(toDecimal(modulus).view(), p().get_str(10));
  // A moved text keeps its characters; its source is left empty.
  DecimalText text = toDecimal(toNumber(top));
  DecimalText moved(std::move(text));
  EXPECT_EQ(moved.view(), top.get_str(10));
  EXPECT_EQ(text.view(), "");
  std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(toHex(bytes).view(), "000fa0ff");

  // A SecretString that outgrows its reserved room (and the small-string
  // buffer) moves to a larger buffer and keeps every character.
  for (std::size_t reserved : {0, 1, 15, 16}) {
    SCOPED_TRACE(reserved);
    SecretString text(reserved);
    std::string want;
    for (int i = 0; i < 300; ++i) {
      text.push_back(static_cast<char>('a' + i % 26));
      want.push_back(static_cast<char>('a' + i % 26));
    }
    EXPECT_EQ(text.view(), want);
    SecretString moved(std::move(text));
    EXPECT_EQ(moved.view(), want);
  }
}

// Both exponentiations against plain mpz_powm over edge and random values.
TEST(Group, ExponentiationAgreesWithMpzPowm) {
  gmp_randclass random(gmp_randinit_default);
  random.seed(11);
  std::vector<mpz_class> bases = {0, 1, 2, 3, p() - 1, p(), p() + 1, p() + 2, p() / 4, p() / 2, 3 * (p() / 4), top};
  for (int i = 0; i < 6; ++i) bases.push_back(random.get_z_bits(768));
  std::vector<mpz_class> exponents = {0, 1, 2, 3, 4, top, p(), p() - 1, mpz_class(1) << 767};
  for (int i = 0; i < 6; ++i) exponents.push_back(random.get_z_bits(768));
  for (const mpz_class& e : exponents) {
    SCOPED_TRACE("e = " + e.get_str(16));
    for (const mpz_class& x : bases) {
      SCOPED_TRACE("x = " + x.get_str(16));
      mpz_class want;
      mpz_powm(want.get_mpz_t(), x.get_mpz_t(), e.get_mpz_t(), p().get_mpz_t());
      EXPECT_EQ(toMpz(powerMod(toNumber(x), toNumber(e))), want);
    }
    mpz_class two = 2, want;
    mpz_powm(want.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), p().get_mpz_t());
    EXPECT_EQ(toMpz(generatorPower(toNumber(e))), want);
  }
}

// A vector computed with another language's big integers.
TEST(Group, KnownAnswer) {
  mpz_class b("3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"
              "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"
              "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d", 16);
  mpz_class want("a7588136c626d05a1cbace89339ef7438dfc64528fbbcc47f4c7e48936888bbf"
                 "b05c1dada69a9b2d8a1fcf0a435cfe2ac0538b4216724a1a0ced7a897878bec7"
                 "960dd16fa2eacb0135cf3e5ee5dab16fe5078a418db16b1432517ceee6e03824", 16);
  EXPECT_EQ(toMpz(generatorPower(toNumber(b))), want);
  EXPECT_EQ(toMpz(powerMod(generator, toNumber(b))), want);
}

}  // namespace
}  // namespace dhgreet
