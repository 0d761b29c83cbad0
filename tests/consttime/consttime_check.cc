// Checks under valgrind's memcheck that the exponentiations do not depend on
// the exponent through a branch or a memory address.
//
// The exponent's limbs are marked undefined before each call; memcheck then
// reports any conditional jump, move or address computed from them (the
// addresses of every load and store, inside memcpy too), and the test runs
// with --error-exitcode so that any report fails it. The results are marked
// defined again only to compare them with mpz_powm.
//
// powerMod and generatorPower run whole, on every path the build and the
// processor have: the dispatch in power.cc, the residue modulo 4, the
// residue modulo m and the CRT join. Under valgrind the processor reports
// no AVX-512, so the plain build runs the GMP path only; the emulated build
// (consttime_check_emulated, the IFMA kernels on a portable emulation of
// their intrinsics) runs both. The batch entry points (powerModBatch,
// generatorPowerBatch) run on both paths with every lane's exponent marked
// undefined, and on the IFMA path the batch kernels run on their own too,
// on full and partial batches.
//
//   consttime_check              both exponentiations, on every path
//   consttime_check mpz          the same harness around plain mpz_powm,
//                                which branches on the exponent
//   consttime_check borrow       a masked subtraction that returns early on
//                                its final borrow, taken from a 128-bit
//                                subtraction
//   consttime_check copy-index   a table entry copied whole (memcpy) from an
//                                index taken from the exponent
//
// The last three are controls: memcheck must report each.
//
// Outside valgrind the marks do nothing and only the results are checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmp.h>

#include "crypto/group.h"
#include "crypto/power_batch.h"
#include "crypto/power_internal.h"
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
Number reference(const Number& base, const Number& e, const Number& modulo = modulus) {
  mpz_t b, x, p, r;
  mpz_inits(b, x, p, r, nullptr);
  mpz_import(b, n, -1, sizeof(mp_limb_t), 0, 0, base.limb.data());
  mpz_import(x, n, -1, sizeof(mp_limb_t), 0, 0, e.limb.data());
  mpz_import(p, n, -1, sizeof(mp_limb_t), 0, 0, modulo.limb.data());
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

// The shape of the reduction out of Montgomery form, written with an early
// exit on the borrow of x - m: y = x + 1 (to depend on e), then y or y - m.
Number borrowExit(const Number& base, const Number& e) {
  Number value = e, reduced;
  value.limb[0] |= base.limb[0] & 1;
  mp_limb_t borrow = 0;
  for (std::size_t i = 0; i < elementLimbs; ++i) {
    const unsigned __int128 d = static_cast<unsigned __int128>(value.limb[i]) - modulus.limb[i] - borrow;
    reduced.limb[i] = static_cast<mp_limb_t>(d);
    borrow = static_cast<mp_limb_t>(d >> 64) & 1;
  }
  if (borrow) return value;
  return reduced;
}

// A window table read by copying the entry at the exponent's low digit.
Number copyIndex(const Number& base, const Number& e) {
  static Number table[32];
  table[1] = base;
  Number out;
  std::memcpy(out.limb.data(), table[e.limb[0] & 31].limb.data(), sizeof out.limb);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool leaky = mode == "mpz" || mode == "borrow" || mode == "copy-index";
  auto control = [&](const Number& base, const Number& e) {
    return mode == "mpz" ? leakyPower(base, e) : mode == "borrow" ? borrowExit(base, e) : copyIndex(base, e);
  };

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

  if (leaky) {
    for (const Number& e : exponents)
      for (const Number& base : bases) {
        Number secret = e;
        markSecret(secret);
        Number got = control(base, secret);
        markPublic(got);
      }
    std::printf("control %s: %zu exponents run\n", mode.c_str(), exponents.size());
    return 0;
  }

  using power_internal::Path;
  std::vector<Path> paths = {Path::gmp};
  if (power_internal::ifmaAvailable()) paths.push_back(Path::ifma);
  int failures = 0;
  for (Path path : paths) {
    power_internal::forcePath(path);
    const char* name = path == Path::gmp ? "GMP" : "IFMA";
    for (std::size_t i = 0; i < exponents.size(); ++i) {
      const Number& e = exponents[i];
      for (std::size_t j = 0; j < bases.size(); ++j) {
        Number expected = reference(bases[j], e);
        Number secret = e;
        markSecret(secret);
        Number got = powerMod(bases[j], secret);
        markPublic(got);
        if (!(got == expected)) {
          std::printf("%s path, exponent %zu, base %zu: powerMod differs from mpz_powm\n", name, i, j);
          ++failures;
        }
      }
      Number expected = reference(generator, e);
      Number secret = e;
      markSecret(secret);
      Number got = generatorPower(secret);
      markPublic(got);
      if (!(got == expected)) {
        std::printf("%s path, exponent %zu: generatorPower differs from mpz_powm\n", name, i);
        ++failures;
      }
    }
    std::printf("%s path: powerMod and generatorPower, %zu exponents, %zu bases, %d wrong results\n", name,
                exponents.size(), bases.size(), failures);

    // The batches: lane i takes exponent i and base i (mod the base count).
    constexpr std::size_t lanes = batchLanes;
    Number x[lanes], e[lanes], powers[lanes], generated[lanes];
    for (std::size_t i = 0; i < lanes; ++i) {
      x[i] = bases[i % bases.size()];
      e[i] = exponents[i % exponents.size()];
    }
    auto check = [&](const char* what, const Number* got, std::size_t count, const Number* base,
                     const Number& modulo) {
      for (std::size_t i = 0; i < count; ++i) {
        Number result = got[i];
        markPublic(result);
        if (!(result == reference(base ? base[i] : generator, e[i], modulo))) {
          std::printf("%s path, %s, lane %zu of %zu: differs from mpz_powm\n", name, what, i, count);
          ++failures;
        }
      }
    };
    Number secret[lanes];
    std::copy(e, e + lanes, secret);
    markSecret(secret);
    powerModBatch(x, secret, powers);
    generatorPowerBatch(secret, generated);
    check("powerModBatch", powers, lanes, x, modulus);
    check("generatorPowerBatch", generated, lanes, nullptr, modulus);
    if (path == Path::ifma) {
      // The kernels on their own, modulo m, on bases below m.
      Number reduced[lanes];
      for (std::size_t i = 0; i < lanes; ++i) reduced[i] = power_internal::reduceModM(x[i]);
      for (std::size_t count : {lanes, std::size_t{3}}) {
        std::copy(e, e + lanes, secret);
        markSecret(secret);
        power_internal::batch::powerModM(reduced, secret, powers, count);
        power_internal::batch::generatorPowerModM(secret, generated, count);
        check("batch::powerModM", powers, count, reduced, m);
        check("batch::generatorPowerModM", generated, count, nullptr, m);
      }
    }
    std::printf("%s path: the batches, %zu lanes, %d wrong results in all\n", name, lanes, failures);
  }
  return failures == 0 ? 0 : 1;
}
