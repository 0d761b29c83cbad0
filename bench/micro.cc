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
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/evp.h>

#include "bench/allocation_count.h"
#include "crypto/group.h"
#include "crypto/power_batch.h"
#include "crypto/power_internal.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "exchange/batch.h"
#include "exchange/session.h"
#include "port/port.h"
#include "util/log.h"
#include "util/quote.h"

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
  // Seconds of CPU per unit over `count` of them.
  double time(int count);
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

double Unit::time(int count) {
  const double t0 = cpuSeconds();
  for (int i = 0; i < count; ++i) run(i);
  return (cpuSeconds() - t0) / count;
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

// Counts the heap allocations from its construction; its report() sets the
// "allocs" counter to the allocations per iteration (call it before the
// clock's, which may allocate the first time).
class AllocationMeter {
 public:
  AllocationMeter() : start_(allocation_count::total()) {}
  void report(benchmark::State& state) const {
    state.counters["allocs"] = static_cast<double>(allocation_count::total() - start_) /
                               static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  }

 private:
  std::uint64_t start_;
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
    if (ok_) prepareGeneratorPower();  // not timed: a server builds it before it serves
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
      const double u = unit.time(50);
      units.push_back(u);
      double t0;
      for (std::size_t k = 0; k < paths.size(); ++k) {
        power_internal::forcePath(paths[k]);
        prepareGeneratorPower();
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

// The batch kernels per session, full batches, against the unit in the
// same alternating rounds as PathRatios (and the single IFMA kernels in the
// same series, for the ratio between them). Batch sizes 1 to 8 with
// --benchmark_filter=BatchSizes.
void BatchRatios(benchmark::State& state) {
  if (!batchesPay()) {
    state.SkipWithError("no batch kernels on this processor or build");
    return;
  }
  Unit unit;
  const auto& bases = basesBelowP();
  std::vector<Number> x(bases.begin(), bases.begin() + batchLanes),
      e(operands.exponents.begin(), operands.exponents.begin() + batchLanes), out(batchLanes);
  std::vector<double> units, ratios[4];
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      const double u = unit.time(50);
      units.push_back(u);
      double t0;
      t0 = cpuSeconds();
      for (int i = 0; i < 8; ++i) powerModBatch(x, e, out);
      ratios[0].push_back((cpuSeconds() - t0) / (8 * batchLanes) / u);
      t0 = cpuSeconds();
      for (int i = 0; i < 25; ++i) generatorPowerBatch(e, out);
      ratios[1].push_back((cpuSeconds() - t0) / (25 * batchLanes) / u);
      t0 = cpuSeconds();
      for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(powerMod(bases[i % 16], operands.exponents[i % 16]));
      ratios[2].push_back((cpuSeconds() - t0) / 50 / u);
      t0 = cpuSeconds();
      for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(generatorPower(operands.exponents[i % 16]));
      ratios[3].push_back((cpuSeconds() - t0) / 200 / u);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["unit_us"] = median(units) * 1e6;
  state.counters["powerMod_batch"] = median(ratios[0]);
  state.counters["generatorPower_batch"] = median(ratios[1]);
  state.counters["powerMod_single"] = median(ratios[2]);
  state.counters["generatorPower_single"] = median(ratios[3]);
}
BENCHMARK(BatchRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

// One pass of the batch kernels (A^b and g^b modulo m) over k lanes, in
// units per lane: where the kernels beat the single ones (powerMod_single
// and generatorPower_single in BatchRatios).
void BatchSizes(benchmark::State& state, bool generator) {
  if (!batchesPay()) {
    state.SkipWithError("no batch kernels on this processor or build");
    return;
  }
  const auto k = static_cast<std::size_t>(state.range(0));
  std::vector<Number> out(k);
  const UnitClock clock;
  for (auto _ : state) {
    if (generator) {
      power_internal::batch::generatorPowerModM(operands.exponents.data(), out.data(), k);
    } else {
      power_internal::batch::powerModM(operands.bases.data(), operands.exponents.data(), out.data(), k);
    }
    benchmark::DoNotOptimize(out.data());
  }
  clock.report(state);
  state.counters["units"] = state.counters["units"] / static_cast<double>(k);
}
BENCHMARK_CAPTURE(BatchSizes, powerMod, false)->DenseRange(1, 8);
BENCHMARK_CAPTURE(BatchSizes, generatorPower, true)->DenseRange(1, 8);

// The sessions' batches under load: the server's event loop runs here, on
// this thread, as dhgreetd's does (runBatching, handleConnection), while
// dhgreet-bench (beside this program) loads it for 3 s from another core
// (CLIENT_CORE, default 1, through taskset). Counters: the share of
// batches of each size (generator_k, power_k), their mean sizes, and this
// thread's CPU per handshake in units. The log goes to /dev/null.
// Without the batch kernels the sessions batch all the same, each pass
// computing its inputs one after the other: the sizes then show the
// scheduling alone, with slower passes (batch_kernels = 0).
void BatchesUnderLoad(benchmark::State& state, bool spin, int connections) {
  const char* core = std::getenv("CLIENT_CORE");
  // dhgreetd's settings but for a short handshake deadline: no session of
  // a run is left waiting for 30 s.
  const Settings settings{.handshakeTimeout = std::chrono::seconds(2)};
  asio::io_context context(1);
  if (!batchesPay()) asio::use_service<ExponentBatches>(context).batchAlways();
  state.counters["batch_kernels"] = batchesPay() ? 1 : 0;
  Acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::size_t handshakes = 0;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [error, connection] = co_await acceptor.async_accept();
      if (error) co_return;
      asio::co_spawn(context, handleConnection(std::move(connection), settings, false),
                     [&](std::exception_ptr, metrics::Outcome) { ++handshakes; });
    }
  }, asio::detached);
  // The sessions' log lines are composed as in the server but written
  // nowhere (a descriptor that no write reaches).
  setLogDescriptor(-1);
  double cpu = 0;
  for (auto _ : state) {
    std::string command = std::string("taskset -c ") + (core ? core : "1") + " " + quote(DHGREET_LOADGEN_PATH) +
                          " -addr " + address + " -c " + std::to_string(connections) + " -d 3s" +
                          (spin ? " -spin" : "") + " >/dev/null";
    std::atomic<bool> exited{false};
    std::atomic<int> status{0};
    std::thread generator([&] {
      status = std::system(command.c_str());
      exited = true;
    });
    // Runs the loop as the server does until the load generator has exited.
    Timer poll(context);
    std::function<void()> check = [&] {
      if (exited) {
        context.stop();
        return;
      }
      poll.expires_after(std::chrono::milliseconds(20));
      poll.async_wait([&](auto) { check(); });
    };
    check();
    const double t0 = cpuSeconds();
    runBatching(context, settings);
    cpu += cpuSeconds() - t0;
    context.restart();
    generator.join();
    if (status != 0) {
      state.SkipWithError("dhgreet-bench through taskset failed");
      break;
    }
  }
  setLogDescriptor(2);
  const ExponentBatches::Sizes sizes = asio::use_service<ExponentBatches>(context).sizes();
  const char* names[] = {"generator_", "power_"};
  for (int kind = 0; kind < 2; ++kind) {
    double batches = 0, sessions = 0;
    for (std::size_t k = 1; k <= batchLanes; ++k) batches += sizes[kind][k], sessions += k * sizes[kind][k];
    for (std::size_t k = 1; k <= batchLanes; ++k)
      state.counters[names[kind] + std::to_string(k)] = batches ? sizes[kind][k] / batches : 0;
    state.counters[std::string(names[kind]) + "mean"] = batches ? sessions / batches : 0;
  }
  state.counters["handshakes"] = static_cast<double>(handshakes);
  state.counters["units"] = handshakes ? cpu / handshakes / unitSeconds() : 0;
}
BENCHMARK_CAPTURE(BatchesUnderLoad, spin16, true, 16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BatchesUnderLoad, sleeping64, false, 64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BatchesUnderLoad, one, true, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  const AllocationMeter allocations;
  const UnitClock clock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(deriveKey(operands.bases[i++ % 16], &key));
    benchmark::DoNotOptimize(key);
  }
  allocations.report(state);
  clock.report(state);
}
BENCHMARK(DeriveKey);

// What the server does per greeting: a fresh cipher under the session key,
// a random IV, and the 32-byte greeting sealed.
void SealGreeting(benchmark::State& state) {
  Key key;
  for (auto& k : key) k = static_cast<std::uint8_t>(rng());
  const AllocationMeter allocations;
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
  allocations.report(state);
  clock.report(state);
}
BENCHMARK(SealGreeting);

// The same with what the server uses instead: the thread's sealer, re-keyed
// for each greeting, and the IV from the thread's random pool.
void SealGreetingReused(benchmark::State& state) {
  Key key;
  for (auto& k : key) k = static_cast<std::uint8_t>(rng());
  const AllocationMeter allocations;
  const UnitClock clock;
  for (auto _ : state) {
    Iv iv;
    Sealed sealed;
    benchmark::DoNotOptimize(pooledRandom(iv));
    benchmark::DoNotOptimize(sealGreeting(key, iv, &sealed));
    benchmark::DoNotOptimize(sealed);
  }
  allocations.report(state);
  clock.report(state);
}
BENCHMARK(SealGreetingReused);

void DrawSecret(benchmark::State& state) {
  SecretBytes<elementBytes> drawn;
  const AllocationMeter allocations;
  const UnitClock clock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(secureRandom(drawn));
    benchmark::DoNotOptimize(drawn);
  }
  allocations.report(state);
  clock.report(state);
}
BENCHMARK(DrawSecret);

// b from the thread's random pool, one refill for 16 sessions' b and IV.
void DrawSecretPooled(benchmark::State& state) {
  SecretBytes<elementBytes> drawn;
  const AllocationMeter allocations;
  const UnitClock clock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pooledRandom(drawn));
    benchmark::DoNotOptimize(drawn);
  }
  allocations.report(state);
  clock.report(state);
}
BENCHMARK(DrawSecretPooled);

// The decimal rendering of B that every session logs.
void DecimalForLog(benchmark::State& state) {
  std::size_t i = 0;
  const AllocationMeter allocations;
  const UnitClock clock;
  for (auto _ : state) {
    DecimalText text = toDecimal(operands.bases[i++ % 16]);
    benchmark::DoNotOptimize(text.view().data());
  }
  allocations.report(state);
  clock.report(state);
}
BENCHMARK(DecimalForLog);

// One log line as the server writes B, through the background buffer: the
// composition, the time stamp and the copy into the buffer. The writer
// writes to no descriptor (-1), so the benchmark prints nothing; its failed
// write costs it one system call per batch.
void LogLine(benchmark::State& state) {
  setLogDescriptor(-1);
  startBackgroundLog(1 << 20);
  const DecimalText digits = toDecimal(operands.bases[0]);
  const AllocationMeter allocations;
  const UnitClock clock;
  for (auto _ : state) log("B:", digits);
  allocations.report(state);
  clock.report(state);
  stopBackgroundLog(std::chrono::seconds(2));
  setLogDescriptor(port::standardError);
}
BENCHMARK(LogLine);

}  // namespace

BENCHMARK_MAIN();
