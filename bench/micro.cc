// Micro-benchmarks of the work one handshake does. Every benchmark also
// reports "units": its time divided by the time of one constant-time
// exponentiation modulo m = p/4 with a random 768-bit base and exponent
// (GMP's mpn_sec_powm, benchmark "Unit"), measured by this same process.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/evp.h>

#include "exchange/group.h"
#include "exchange/random.h"
#include "exchange/seal.h"

namespace {

using namespace dhgreet;
constexpr mp_size_t n = elementLimbs;

Number quarterOfModulus() {
  Number m;
  mpn_rshift(m.limb.data(), modulus.limb.data(), n, 2);
  return m;
}
const Number m = quarterOfModulus();

std::mt19937_64 rng(20261215);

Number randomBelow(const Number& bound) {
  Number x;
  for (;;) {
    for (auto& l : x.limb) l = rng();
    if (mpn_cmp(x.limb.data(), bound.limb.data(), n) < 0) return x;
  }
}
Number randomExponent() {
  Number x;
  for (auto& l : x.limb) l = rng();
  return x;
}

// A few operands to cycle through, so no single value is special.
struct Operands {
  std::vector<Number> bases, exponents;
  Operands() {
    for (int i = 0; i < 16; ++i) {
      bases.push_back(randomBelow(m));
      exponents.push_back(randomExponent());
    }
  }
};
const Operands operands;

struct Unit {
  std::vector<mp_limb_t> scratch = std::vector<mp_limb_t>(mpn_sec_powm_itch(n, 768, n));
  Number out;
  void run(std::size_t i) {
    mpn_sec_powm(out.limb.data(), operands.bases[i % 16].limb.data(), n,
                 operands.exponents[i % 16].limb.data(), 768, m.limb.data(), n, scratch.data());
  }
};

// Seconds of CPU per unit, as the median of a few short timed batches.
double unitSeconds() {
  static const double seconds = [] {
    Unit unit;
    std::vector<double> batches;
    for (int b = 0; b < 7; ++b) {
      timespec t0{}, t1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      for (int i = 0; i < 200; ++i) unit.run(i);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      batches.push_back(((t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9) / 200);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
  }();
  return seconds;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Starts the clock in its constructor; its report() sets the "units" counter
// to the CPU time per iteration over the unit.
class UnitClock {
 public:
  UnitClock() : start_(cpuSeconds()) {}
  void report(benchmark::State& state) const {
    double perIteration = (cpuSeconds() - start_) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["units"] = perIteration / unitSeconds();
  }

 private:
  double start_;
};

void Unit_mpn_sec_powm(benchmark::State& state) {
  Unit unit;
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    unit.run(i++);
    benchmark::DoNotOptimize(unit.out);
  }
  clock.report(state);
}
BENCHMARK(Unit_mpn_sec_powm);

void PowerMod(benchmark::State& state) {
  std::vector<Number> bases;
  for (int i = 0; i < 16; ++i) bases.push_back(randomBelow(modulus));
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    Number r = powerMod(bases[i % 16], operands.exponents[i % 16]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  clock.report(state);
}
BENCHMARK(PowerMod);

void GeneratorPower(benchmark::State& state) {
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    Number r = generatorPower(operands.exponents[i++ % 16]);
    benchmark::DoNotOptimize(r);
  }
  clock.report(state);
}
BENCHMARK(GeneratorPower);

// For comparison: GMP's general exponentiation, fast but not constant time.
void MpzPowmReference(benchmark::State& state) {
  mpz_t base, exponent, mod, result;
  mpz_inits(base, exponent, mod, result, nullptr);
  mpz_import(mod, n, -1, sizeof(mp_limb_t), 0, 0, modulus.limb.data());
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    mpz_import(base, n, -1, sizeof(mp_limb_t), 0, 0, operands.bases[i % 16].limb.data());
    mpz_import(exponent, n, -1, sizeof(mp_limb_t), 0, 0, operands.exponents[i % 16].limb.data());
    mpz_powm(result, base, exponent, mod);
    benchmark::DoNotOptimize(result);
    ++i;
  }
  mpz_clears(base, exponent, mod, result, nullptr);
  clock.report(state);
}
BENCHMARK(MpzPowmReference);

void DeriveKey(benchmark::State& state) {
  Key key;
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(deriveKey(operands.bases[i++ % 16], &key));
    benchmark::DoNotOptimize(key);
  }
  clock.report(state);
}
BENCHMARK(DeriveKey);

// What the server does per greeting: a fresh cipher under the session key,
// a random IV, and the 32-byte greeting sealed.
void SealGreeting(benchmark::State& state) {
  Key key;
  for (auto& k : key) k = static_cast<std::uint8_t>(rng());
  const UnitClock clock;
  for (auto _ : state) {
    Cipher cipher;
    Iv iv;
    Sealed sealed;
    benchmark::DoNotOptimize(cipher.setKey(key));
    benchmark::DoNotOptimize(secureRandom(iv));
    benchmark::DoNotOptimize(cipher.seal(iv, greeting, &sealed));
    benchmark::DoNotOptimize(sealed);
  }
  clock.report(state);
}
BENCHMARK(SealGreeting);

void DrawSecret(benchmark::State& state) {
  SecretBytes<elementBytes> drawn;
  const UnitClock clock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(secureRandom(drawn));
    benchmark::DoNotOptimize(drawn);
  }
  clock.report(state);
}
BENCHMARK(DrawSecret);

// The decimal rendering of B that every session logs.
void DecimalForLog(benchmark::State& state) {
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    SecretString text = toDecimal(operands.bases[i++ % 16]);
    benchmark::DoNotOptimize(text.view().data());
  }
  clock.report(state);
}
BENCHMARK(DecimalForLog);

}  // namespace

BENCHMARK_MAIN();
