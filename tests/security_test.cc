// What the modulus gives away, computed from its digits: p = 4 * 8573 * c
// with c composite, and 2 of order 8572 modulo 8573, so that B alone gives
// b mod 8572 and A with B give s mod 4 * 8573. docs/security.md quotes
// these figures.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/group.h"
#include "harness.h"

namespace dhgreet::testing {
namespace {

constexpr unsigned long smallPrime = 8573;
constexpr unsigned long smallOrder = smallPrime - 1;  // 8572 = 2^2 * 2143
constexpr unsigned long leaked = 4 * smallPrime;      // the part of s an eavesdropper learns

unsigned long powmUi(unsigned long x, unsigned long e, unsigned long m) {
  mpz_class r, base = x, exponent = e, modulus = m;
  mpz_powm(r.get_mpz_t(), base.get_mpz_t(), exponent.get_mpz_t(), modulus.get_mpz_t());
  return r.get_ui();
}

// What anyone on the path computes from A and B alone: s mod 4 * 8573.
// The exponent modulo 8572 comes from a search over the 8572 powers of 2
// modulo 8573; B mod 4 tells b = 0 (B = 1), b = 1 (B = 2) or b >= 2 (0).
unsigned long eavesdrop(const mpz_class& A, const mpz_class& B, unsigned long* bModOrder) {
  const unsigned long target = mpz_class(B % smallPrime).get_ui();
  unsigned long beta = smallOrder;  // not found
  for (unsigned long k = 0, power = 1; k < smallOrder; ++k, power = power * 2 % smallPrime)
    if (power == target) {
      beta = k;
      break;
    }
  *bModOrder = beta;
  const unsigned long b4 = mpz_class(B % 4).get_ui();
  const unsigned long e4 = b4 == 1 ? 0 : b4 == 2 ? 1 : 2 + (beta & 1);
  const unsigned long a4 = mpz_class(A % 4).get_ui(), aSmall = mpz_class(A % smallPrime).get_ui();
  const unsigned long s4 = powmUi(a4, e4, 4);
  const unsigned long sSmall = aSmall == 0 ? (e4 == 0 ? 1 : 0) : powmUi(aSmall, beta, smallPrime);
  // The residue modulo 4 * 8573 with those two residues.
  for (unsigned long s = sSmall; s < leaked; s += smallPrime)
    if (s % 4 == s4) return s;
  return leaked;
}

TEST(Security, TheModulusFactorsAsTheNoteSays) {
  const mpz_class& p = testModulus();
  ASSERT_EQ(p % leaked, 0);
  const mpz_class c = p / leaked;
  EXPECT_EQ(mpz_sizeinbase(p.get_mpz_t(), 2), 768u);
  EXPECT_EQ(mpz_sizeinbase(c.get_mpz_t(), 2), 753u);
  EXPECT_EQ(c % 2, 1);                // so p = 4m with m = 8573 c odd
  EXPECT_NE(c % smallPrime, 0);       // and 8573 divides p only once
  EXPECT_EQ(mpz_class((p - 1) % 256), 0x23);  // p - 1 ends in the byte 0x23
  mpz_class f = smallPrime;
  EXPECT_EQ(mpz_probab_prime_p(f.get_mpz_t(), 30), 2);  // certainly prime at this size
  EXPECT_EQ(mpz_probab_prime_p(c.get_mpz_t(), 30), 0);  // certainly composite
  mpz_class twoToTheC, two = 2;
  mpz_powm(twoToTheC.get_mpz_t(), two.get_mpz_t(), mpz_class(c - 1).get_mpz_t(), c.get_mpz_t());
  EXPECT_NE(twoToTheC, 1);  // the Fermat witness: 2^(c-1) is not 1 mod c

  // 2 has order 8572 = 4 * 2143 modulo 8573: 2^8572 = 1, and no proper
  // divisor of 8572 gives 1.
  f = 2143;
  EXPECT_EQ(mpz_probab_prime_p(f.get_mpz_t(), 30), 2);
  EXPECT_EQ(smallOrder, 4u * 2143);
  EXPECT_EQ(powmUi(2, smallOrder, smallPrime), 1u);
  EXPECT_NE(powmUi(2, smallOrder / 2, smallPrime), 1u);
  EXPECT_NE(powmUi(2, smallOrder / 2143, smallPrime), 1u);
}

TEST(Security, PublicValuesGiveAwayResiduesOfTheSecrets) {
  const mpz_class& p = testModulus();
  std::mt19937_64 rng(5);
  auto random768 = [&] {
    Number x;
    for (auto& l : x.limb) l = rng();
    return toMpz(x);
  };
  const mpz_class all = (mpz_class(1) << 768) - 1;
  const std::vector<mpz_class> exponents = {0, 1, 2, smallOrder - 1, smallOrder, smallOrder + 1, 3 * smallOrder,
                                            random768(), random768(), all};
  // A from an honest client, odd, even, a multiple of 8573, and p or more.
  const std::vector<mpz_class> publicValues = {toMpz(generatorPower(toNumber(random768()))), random768() % p | 1,
                                               random768() % p & ~mpz_class(1), 8573 * mpz_class(12345), p + 7};
  for (const mpz_class& b : exponents) {
    SCOPED_TRACE("b = " + b.get_str(16));
    const mpz_class B = toMpz(generatorPower(toNumber(b)));
    for (const mpz_class& A : publicValues) {
      SCOPED_TRACE("A = " + A.get_str(16));
      unsigned long beta = 0;
      const unsigned long guess = eavesdrop(A, B, &beta);
      EXPECT_EQ(beta, mpz_class(b % smallOrder).get_ui());
      const mpz_class s = toMpz(powerMod(toNumber(A), toNumber(b)));
      EXPECT_EQ(guess, mpz_class(s % leaked).get_ui());
    }
  }
}

TEST(Security, AnEavesdropperOnTheRealServerLearnsTheSameResidues) {
  // The secrets come from the server's -verbose log; the guesses only from
  // the bytes on the wire.
  const mpz_class& p = testModulus();
  Server server({"-verbose"});
  const std::vector<std::optional<mpz_class>> sent = {std::nullopt, std::nullopt, mpz_class(8573) * 99991,
                                                      p - 2, p + 3};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    Exchange x = exchangeWith(server.port(), sent[i]);
    ASSERT_EQ(x.reply.size(), 144u);
    auto log = server.messages(5 * (i + 1));
    ASSERT_EQ(log.size(), 5 * (i + 1));
    ASSERT_EQ(log[5 * i + 1].rfind("Secret b ", 0), 0u) << log[5 * i + 1];
    ASSERT_EQ(log[5 * i + 3].rfind("s: ", 0), 0u) << log[5 * i + 3];
    const mpz_class b(log[5 * i + 1].substr(9), 10), s(log[5 * i + 3].substr(3), 10);

    unsigned long beta = 0;
    const unsigned long guess = eavesdrop(x.A, x.B, &beta);
    EXPECT_EQ(beta, mpz_class(b % smallOrder).get_ui());
    EXPECT_EQ(guess, mpz_class(s % leaked).get_ui());
  }
}

}  // namespace
}  // namespace dhgreet::testing
