// Micro-benchmarks of the work one handshake does. Every benchmark also
// reports "units": its time divided by the time of one constant-time
// exponentiation modulo m = p/4 with a random 768-bit base and exponent
// (GMP's mpn_sec_powm, benchmark "Unit"), measured by this same process.
//
// The exponentiations run on both paths (/gmp and /ifma, the latter where
// the processor has it). PathRatios times the unit and both paths in
// alternating batches and reports the medians of the ratios, which holds
// up better on a shared machine than timing each alone. TimingLeak compares
// the time of fixed against random exponents (Welch's t, as dudect does) as
// a report, not a verdict.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/evp.h>

#include "exchange/group.h"
#include "exchange/power_internal.h"
#include "exchange/random.h"
#include "exchange/seal.h"
#include "port/port.h"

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
      const double t0 = port::threadCpuSeconds();
      for (int i = 0; i < 200; ++i) unit.run(i);
      batches.push_back((port::threadCpuSeconds() - t0) / 200);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
  }();
  return seconds;
}

double cpuSeconds() { return port::threadCpuSeconds(); }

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

using power_internal::Path;

// Forces a path for one benchmark and restores the start-up one after it.
class OnPath {
 public:
  OnPath(benchmark::State& state, Path path) : ok_(power_internal::forcePath(path)) {
    if (!ok_) state.SkipWithError("no IFMA path on this processor or build");
  }
  ~OnPath() { power_internal::forcePath(startup_); }
  bool ok() const { return ok_; }

 private:
  const Path startup_ = power_internal::activePath();
  bool ok_;
};

const std::vector<Number>& basesBelowP() {
  static const std::vector<Number> bases = [] {
    std::vector<Number> b;
    for (int i = 0; i < 16; ++i) b.push_back(randomBelow(modulus));
    return b;
  }();
  return bases;
}

void PowerMod(benchmark::State& state, Path path) {
  const OnPath on(state, path);
  if (!on.ok()) return;
  const auto& bases = basesBelowP();
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    Number r = powerMod(bases[i % 16], operands.exponents[i % 16]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  clock.report(state);
}
BENCHMARK_CAPTURE(PowerMod, gmp, Path::gmp);
BENCHMARK_CAPTURE(PowerMod, ifma, Path::ifma);

void GeneratorPower(benchmark::State& state, Path path) {
  const OnPath on(state, path);
  if (!on.ok()) return;
  std::size_t i = 0;
  const UnitClock clock;
  for (auto _ : state) {
    Number r = generatorPower(operands.exponents[i++ % 16]);
    benchmark::DoNotOptimize(r);
  }
  clock.report(state);
}
BENCHMARK_CAPTURE(GeneratorPower, gmp, Path::gmp);
BENCHMARK_CAPTURE(GeneratorPower, ifma, Path::ifma);

// The unit and each exponentiation on each path in turn, in short batches,
// many rounds: counters are the medians over the rounds of each batch's
// time over the unit's batch just before it (unit_us: the unit itself).
void PathRatios(benchmark::State& state) {
  Unit unit;
  const auto& bases = basesBelowP();
  std::vector<Path> paths = {Path::gmp};
  if (power_internal::ifmaAvailable()) paths.push_back(Path::ifma);
  const Path startup = power_internal::activePath();
  std::vector<double> units, ratios[2][2];
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      double t0 = cpuSeconds();
      for (int i = 0; i < 50; ++i) unit.run(i);
      const double u = (cpuSeconds() - t0) / 50;
      units.push_back(u);
      for (std::size_t k = 0; k < paths.size(); ++k) {
        power_internal::forcePath(paths[k]);
        t0 = cpuSeconds();
        for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(powerMod(bases[i % 16], operands.exponents[i % 16]));
        ratios[k][0].push_back((cpuSeconds() - t0) / 50 / u);
        t0 = cpuSeconds();
        for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(generatorPower(operands.exponents[i % 16]));
        ratios[k][1].push_back((cpuSeconds() - t0) / 200 / u);
      }
    }
  }
  power_internal::forcePath(startup);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["unit_us"] = median(units) * 1e6;
  state.counters["powerMod_gmp"] = median(ratios[0][0]);
  state.counters["generatorPower_gmp"] = median(ratios[0][1]);
  if (paths.size() > 1) {
    state.counters["powerMod_ifma"] = median(ratios[1][0]);
    state.counters["generatorPower_ifma"] = median(ratios[1][1]);
  }
}
BENCHMARK(PathRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

// Fixed against random exponents, the classes drawn at random per call and
// each call timed alone (thread CPU time): Welch's t over the two sets of times. |t| well
// below about 5 is what a time independent of the exponent gives; on a
// shared machine outliers move it, so this is a report and never a test.
void TimingLeak(benchmark::State& state, Path path, bool generator) {
  const OnPath on(state, path);
  if (!on.ok()) return;
  const Number base = basesBelowP()[0];
  const Number fixed = operands.exponents[0];
  std::mt19937_64 coin(99);
  double sum[2] = {}, squares[2] = {};
  double count[2] = {};
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      const int cls = static_cast<int>(coin() & 1);
      const Number e = cls == 0 ? fixed : randomExponent();
      const double t0 = cpuSeconds();
      Number r = generator ? generatorPower(e) : powerMod(base, e);
      const double ns = (cpuSeconds() - t0) * 1e9;
      benchmark::DoNotOptimize(r);
      sum[cls] += ns;
      squares[cls] += ns * ns;
      count[cls] += 1;
    }
  }
  double mean[2], var[2];
  for (int c = 0; c < 2; ++c) {
    mean[c] = sum[c] / count[c];
    var[c] = (squares[c] - count[c] * mean[c] * mean[c]) / (count[c] - 1);
  }
  state.counters["t"] = (mean[0] - mean[1]) / std::sqrt(var[0] / count[0] + var[1] / count[1]);
  state.counters["fixed_us"] = mean[0] / 1e3;
  state.counters["random_us"] = mean[1] / 1e3;
}
BENCHMARK_CAPTURE(TimingLeak, powerMod_gmp, Path::gmp, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TimingLeak, powerMod_ifma, Path::ifma, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TimingLeak, generatorPower_gmp, Path::gmp, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TimingLeak, generatorPower_ifma, Path::ifma, true)->Iterations(1)->Unit(benchmark::kMillisecond);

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
