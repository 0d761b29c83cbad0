// Checks under clang's MemorySanitizer that the IFMA path does not depend
// on the exponent through a branch or a memory address: the kernels on
// their own, and powerMod and generatorPower around them (the dispatch, the
// residue modulo 4 and the CRT join in power.cc). Valgrind cannot execute
// AVX-512; consttime_emulated runs the same source on emulated intrinsics
// under memcheck, and this runs the real instructions.
//
// The exponent's limbs are poisoned (__msan_poison) before each call;
// MemorySanitizer then reports any conditional branch or memory address
// computed from them. It knows nothing of most AVX-512 intrinsics and
// passes poison through them by or-ing their operands' shadows; the modes
// below show that it does, so that a clean run means something:
//
//   msan_check              the kernels (single and batch), powerMod,
//                           generatorPower, powerModBatch and
//                           generatorPowerBatch on poisoned exponents (every
//                           lane's): must run clean and give mpz_powm's
//                           results
//   msan_check propagates   the same calls, results left poisoned: each
//                           must come out poisoned (poison went through
//                           the multiply-adds, lane shifts and masks)
//   msan_check leaky        a square-and-multiply that branches on the
//                           exponent, poisoned the same way: must be
//                           reported
//   msan_check leaky-index  a table read at an index taken from the
//                           exponent: must be reported
//
// MemorySanitizer does not check the addresses given to memcpy, nor follow
// the borrow out of a 128-bit subtraction (it takes the high half of a
// 128-bit difference as defined when the operands' shadows allow, so a
// branch on that borrow can pass), nor see into GMP and OpenSSL, which are
// not instrumented; memcheck sees all three. It does check a prefetch's
// address (clang 14 reports a prefetch at a poisoned index as a use),
// which memcheck does not; the census forbids prefetches everywhere.
//
// Built by tests/consttime/msan.sh (test consttime_msan) with clang 14 and
// -fsanitize=memory; GMP and OpenSSL are not instrumented, so their outputs
// are unpoisoned here where they are read.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gmp.h>
#include <sanitizer/msan_interface.h>

#include "crypto/group.h"
#include "crypto/power_batch.h"
#include "crypto/power_internal.h"

namespace {

using namespace dhgreet;
namespace ifma = dhgreet::power_internal::ifma;
namespace batch = dhgreet::power_internal::batch;
constexpr mp_size_t n = elementLimbs;

Number quarter() {
  Number m;
  for (std::size_t i = 0; i < n; ++i)
    m.limb[i] = (modulus.limb[i] >> 2) | (i + 1 < n ? modulus.limb[i + 1] << 62 : 0);
  return m;
}
const Number m = quarter();

Number reference(const Number& base, const Number& e, const Number& modulo) {
  mpz_t b, x, mod, r;
  mpz_inits(b, x, mod, r, nullptr);
  mpz_import(b, n, -1, sizeof(mp_limb_t), 0, 0, base.limb.data());
  mpz_import(x, n, -1, sizeof(mp_limb_t), 0, 0, e.limb.data());
  mpz_import(mod, n, -1, sizeof(mp_limb_t), 0, 0, modulo.limb.data());
  mpz_powm(r, b, x, mod);
  Number out;
  mpz_export(out.limb.data(), nullptr, -1, sizeof(mp_limb_t), 0, 0, r);
  __msan_unpoison(out.limb.data(), sizeof out.limb);
  mpz_clears(b, x, mod, r, nullptr);
  return out;
}

bool poisoned(const Number& x) { return __msan_test_shadow(x.limb.data(), sizeof x.limb) != -1; }

// Plain square-and-multiply modulo m with mpz, branching on each bit.
Number leakyPower(const Number& base, const Number& e) {
  mpz_t r, b, mod;
  mpz_inits(r, b, mod, nullptr);
  mpz_set_ui(r, 1);
  mpz_import(b, n, -1, sizeof(mp_limb_t), 0, 0, base.limb.data());
  mpz_import(mod, n, -1, sizeof(mp_limb_t), 0, 0, m.limb.data());
  for (int bit = 767; bit >= 0; --bit) {
    mpz_mul(r, r, r);
    mpz_mod(r, r, mod);
    if ((e.limb[bit / 64] >> (bit % 64)) & 1) {
      mpz_mul(r, r, b);
      mpz_mod(r, r, mod);
    }
  }
  Number out;
  mpz_export(out.limb.data(), nullptr, -1, sizeof(mp_limb_t), 0, 0, r);
  mpz_clears(r, b, mod, nullptr);
  return out;
}

// A window table read the short way, one limb at the exponent's low digit.
Number leakyLookup(const Number& base, const Number& e) {
  static mp_limb_t table[32];
  table[1] = base.limb[0];
  Number out;
  out.limb[0] = table[e.limb[0] & 31];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const bool propagates = std::strcmp(mode, "propagates") == 0, leaky = std::strcmp(mode, "leaky") == 0,
             leakyIndex = std::strcmp(mode, "leaky-index") == 0;
  if (!ifma::supported()) {
    std::printf("msan_check: this processor has no AVX-512 IFMA; skipped\n");
    return 0;
  }
  ifma::prepare();

  std::mt19937_64 rng(11);
  auto random = [&](int topBits) {
    Number x;
    for (auto& l : x.limb) l = rng();
    x.limb[n - 1] &= ~mp_limb_t{0} >> (64 - topBits);
    return x;
  };
  Number allOnes;
  for (auto& l : allOnes.limb) l = ~mp_limb_t{0};
  const std::vector<Number> exponents = {random(64), random(64), zero, one, Number(2), allOnes};
  // Bases of every residue modulo 4 (the residue picks powerMod's case),
  // 0 and 1 among them.
  Number threeModFour = random(62);
  threeModFour.limb[0] |= 3;
  const std::vector<Number> bases = {random(62), Number(2), zero, one, Number(3), threeModFour};

  // The kernels modulo m, then the whole exponentiations modulo p.
  int failures = 0, clean = 0, calls = 0;
  for (int whole = 0; whole < 2; ++whole) {
    const Number& modulo = whole ? modulus : m;
    for (std::size_t i = 0; i < exponents.size(); ++i) {
      for (std::size_t j = 0; j <= bases.size(); ++j) {
        const bool generator = j == bases.size();
        const Number& base = generator ? Number(2) : bases[j];
        const Number expected = reference(base, exponents[i], modulo);
        Number secret = exponents[i];
        __msan_poison(secret.limb.data(), sizeof secret.limb);
        Number got = leaky        ? leakyPower(base, secret)
                     : leakyIndex ? leakyLookup(base, secret)
                     : whole      ? (generator ? generatorPower(secret) : powerMod(base, secret))
                     : generator  ? ifma::generatorPowerModM(secret)
                                  : ifma::powerModM(base, secret);
        ++calls;
        if (propagates) {
          if (!poisoned(got)) ++clean;
          continue;
        }
        __msan_unpoison(got.limb.data(), sizeof got.limb);
        if (!leaky && !leakyIndex && !(got == expected)) {
          std::printf("exponent %zu, %s%s: differs from mpz_powm\n", i, generator ? "generator" : "base",
                      whole ? ", modulo p" : "");
          ++failures;
        }
      }
    }
    if (leaky || leakyIndex) break;
  }
  // The batches: lane i takes exponent i + k and base i + k, for every batch
  // size and offset, so every exponent meets every lane; the kernels modulo
  // m, and the entry points modulo p.
  if (!leaky && !leakyIndex) {
    for (std::size_t count = 1; count <= batchLanes; ++count) {
      for (std::size_t k = 0; k < exponents.size(); ++k) {
        Number x[batchLanes], reduced[batchLanes], e[batchLanes], out[4][batchLanes];
        for (std::size_t i = 0; i < count; ++i) {
          x[i] = bases[(i + k) % bases.size()];
          reduced[i] = power_internal::reduceModM(x[i]);
          e[i] = exponents[(i + k) % exponents.size()];
        }
        __msan_poison(e, sizeof e);
        batch::powerModM(reduced, e, out[0], count);
        batch::generatorPowerModM(e, out[1], count);
        powerModBatch({x, count}, {e, count}, {out[2], count});
        generatorPowerBatch({e, count}, {out[3], count});
        for (std::size_t i = 0; i < count; ++i) {
          calls += 4;
          if (propagates) {
            for (auto& o : out) clean += !poisoned(o[i]);
            continue;
          }
          for (auto& o : out) __msan_unpoison(&o[i], sizeof o[i]);
          const Number& exponent = exponents[(i + k) % exponents.size()];
          if (!(out[0][i] == reference(x[i], exponent, m)) || !(out[1][i] == reference(Number(2), exponent, m)) ||
              !(out[2][i] == reference(x[i], exponent, modulus)) ||
              !(out[3][i] == reference(Number(2), exponent, modulus))) {
            std::printf("batch of %zu, lane %zu, exponent %zu: differs from mpz_powm\n", count, i,
                        (i + k) % exponents.size());
            ++failures;
          }
        }
      }
    }
  }
  if (propagates) {
    std::printf("msan_check propagates: %d of %d results came out unpoisoned\n", clean, calls);
    if (clean == 0)
      std::printf("poison propagates through the IFMA kernels, powerMod, generatorPower and the batches\n");
    return clean == 0 ? 0 : 1;
  }
  std::printf("msan_check%s: %zu exponents, %d calls (kernels, powerMod, generatorPower, batches), %d wrong results\n",
              leaky ? " leaky" : "", exponents.size(), calls, failures);
  return failures == 0 ? 0 : 1;
}
