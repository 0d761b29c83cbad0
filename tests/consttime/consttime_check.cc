// Checks under valgrind's memcheck that the exponentiations do not depend on
// the exponent through a branch or a memory address.
//
// The exponent's limbs are marked undefined before each call; memcheck then
// reports any conditional jump, move or address computed from them, and the
// test runs with --error-exitcode so that any report fails it. The results
// are marked defined again only to compare them with mpz_powm.
//
//   consttime_check          powerMod and generatorPower (with their CRT join)
//   consttime_check mpz      the same harness around plain mpz_powm, which
//                            does branch on the exponent: memcheck must say so
//
// Outside valgrind the marks do nothing and only the results are checked.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmp.h>

#include "exchange/group.h"
#include "marks.h"

namespace {

using namespace dhgreet;
using testing::markPublic;
using testing::markSecret;
constexpr mp_size_t n = elementLimbs;

Number fromMpz(const mpz_t x) {
  Number out;
  mpz_export(out.limb.data(), nullptr, -1, sizeof(mp_limb_t), 0, 0, x);
  return out;
}

// The reference, computed on defined values.
Number reference(const Number& base, const Number& e) {
  mpz_t b, x, p, r;
  mpz_inits(b, x, p, r, nullptr);
  mpz_import(b, n, -1, sizeof(mp_limb_t), 0, 0, base.limb.data());
  mpz_import(x, n, -1, sizeof(mp_limb_t), 0, 0, e.limb.data());
  mpz_import(p, n, -1, sizeof(mp_limb_t), 0, 0, modulus.limb.data());
  mpz_powm(r, b, x, p);
  Number out = fromMpz(r);
  mpz_clears(b, x, p, r, nullptr);
  return out;
}

// mpz_powm with the exponent's limbs marked undefined after the import, so
// that memcheck looks at the exponentiation itself.
Number leakyPower(const Number& base, const Number& e) {
  Number plain = e;
  markPublic(plain);
  mpz_t b, x, p, r;
  mpz_inits(b, x, p, r, nullptr);
  mpz_import(b, n, -1, sizeof(mp_limb_t), 0, 0, base.limb.data());
  mpz_import(x, n, -1, sizeof(mp_limb_t), 0, 0, plain.limb.data());
  mpz_import(p, n, -1, sizeof(mp_limb_t), 0, 0, modulus.limb.data());
  VALGRIND_MAKE_MEM_UNDEFINED(mpz_limbs_read(x), mpz_size(x) * sizeof(mp_limb_t));
  mpz_powm(r, b, x, p);
  Number out = fromMpz(r);
  mpz_clears(b, x, p, r, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool leaky = argc > 1 && std::strcmp(argv[1], "mpz") == 0;

  std::mt19937_64 rng(7);
  auto random = [&] {
    Number x;
    for (auto& l : x.limb) l = rng();
    return x;
  };
  Number m;
  mpn_rshift(m.limb.data(), modulus.limb.data(), n, 2);

  // Exponents: random, and the edges where the residue modulo 4 changes.
  Number allOnes;
  for (auto& l : allOnes.limb) l = ~mp_limb_t{0};
  std::vector<Number> exponents = {random(), random(), zero, one, Number(2), Number(3), modulusMinusOne, allOnes};
  // Bases of every residue modulo 4, one that is 0 modulo m, and p itself.
  std::vector<Number> bases = {random(), Number(2), Number(3), modulusMinusOne, m, modulus};
  Number fourth = random();
  fourth.limb[0] &= ~mp_limb_t{3};
  bases.push_back(fourth);

  int failures = 0;
  for (std::size_t i = 0; i < exponents.size(); ++i) {
    const Number& e = exponents[i];
    for (std::size_t j = 0; j < bases.size(); ++j) {
      Number expected = reference(bases[j], e);
      Number secret = e;
      markSecret(secret);
      Number got = leaky ? leakyPower(bases[j], secret) : powerMod(bases[j], secret);
      markPublic(got);
      if (!(got == expected)) {
        std::printf("exponent %zu, base %zu: powerMod differs from mpz_powm\n", i, j);
        ++failures;
      }
    }
    if (leaky) continue;
    Number expected = reference(generator, e);
    Number secret = e;
    markSecret(secret);
    Number got = generatorPower(secret);
    markPublic(got);
    if (!(got == expected)) {
      std::printf("exponent %zu: generatorPower differs from mpz_powm\n", i);
      ++failures;
    }
  }
  std::printf("%s: %zu exponents, %d wrong results\n", leaky ? "mpz_powm" : "powerMod and generatorPower",
              exponents.size(), failures);
  return failures == 0 ? 0 : 1;
}
