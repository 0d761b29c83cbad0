// A statistical timing test of the running code, in the manner of dudect:
// each target is called many times on inputs of two classes, a fixed secret
// and a random one, the classes interleaved at random, each call timed on
// its own (the cycle counter between fences, or CLOCK_MONOTONIC_RAW), on one
// core. Welch's t-test compares the two classes' times: uncropped, cropped
// at several percentiles of the times (so that interrupts and migrations,
// which fall on both classes alike, do not drown a small difference), and
// a second-order test on the squared distances from each class's mean (a
// difference in spread rather than in mean). A target passes when the
// largest |t| of them all stays below 4.5 after its measurements; the
// built-in leaky controls pass when theirs goes above 10 within the same
// budget. A target that crosses 4.5 is measured again, in a new series of
// the same size, and fails only if that one crosses too: a difference in
// the code shows in every series, a burst of load on the machine in one
// (once 5.45 in 140 runs of the targets, at a load of 25 on 15 cores).
//
// The public inputs (bases, A, IVs) are drawn the same way for both
// classes, and every input of a chunk of measurements is drawn before the
// chunk is timed, into the same arrays, so that only the secret differs.
//
//   timing_check [-n MEASUREMENTS] TARGET...
//
// MEASUREMENTS per class, 10^6 unless given here or in
// DHGREET_TIMING_MEASUREMENTS. The targets: powerMod, generatorPower,
// agreeKey and session on each path (_gmp, _ifma), powerModBatch and
// generatorPowerBatch on the IFMA path (a batch of 8), deriveKey and seal
// (sealGreeting), and the controls control_zero_digit and
// control_table_index. A target on the IFMA path skips itself, loudly,
// where the processor has no IFMA or the build has no IFMA kernels.
//
// Noise (other programs on the machine, frequency changes) falls on both
// classes alike, since they are interleaved call by call: it widens the
// times and makes |t| smaller, not larger.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/group.h"
#include "crypto/power_batch.h"
#include "crypto/power_internal.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "exchange/batch.h"
#include "exchange/session.h"
#include "tests/testing/fake_stream.h"
#include "util/log.h"

namespace {

using namespace dhgreet;
using power_internal::Path;

// --- The clock.

#if defined(__x86_64__)
// The fences keep the call's instructions between the two reads.
inline std::uint64_t clockStart() {
  _mm_lfence();
  const std::uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}
inline std::uint64_t clockStop() {
  unsigned int core;
  const std::uint64_t t = __rdtscp(&core);
  _mm_lfence();
  return t;
}
constexpr const char* clockName = "rdtsc/rdtscp between lfences";
#else
inline std::uint64_t clockNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
inline std::uint64_t clockStart() { return clockNow(); }
inline std::uint64_t clockStop() { return clockNow(); }
constexpr const char* clockName = "CLOCK_MONOTONIC_RAW";
#endif

// --- The statistics.

// Welch's t-test, with the means and variances kept online (Welford).
class Welch {
 public:
  void push(double x, int cls) {
    n_[cls] += 1;
    const double delta = x - mean_[cls];
    mean_[cls] += delta / n_[cls];
    m2_[cls] += delta * (x - mean_[cls]);
  }
  double t() const {
    if (n_[0] < 2 || n_[1] < 2) return 0;
    const double v0 = m2_[0] / (n_[0] - 1), v1 = m2_[1] / (n_[1] - 1);
    const double se = std::sqrt(v0 / n_[0] + v1 / n_[1]);
    return se > 0 ? (mean_[0] - mean_[1]) / se : 0;
  }
  // The difference of the means that would make |t| = `t`.
  double resolution(double t) const {
    if (n_[0] < 2 || n_[1] < 2) return 0;
    return t * std::sqrt(m2_[0] / (n_[0] - 1) / n_[0] + m2_[1] / (n_[1] - 1) / n_[1]);
  }
  double mean(int cls) const { return mean_[cls]; }
  double count(int cls) const { return n_[cls]; }

 private:
  double n_[2] = {0, 0}, mean_[2] = {0, 0}, m2_[2] = {0, 0};
};

// dudect's tests: the uncropped times, the times below each of the
// percentiles 1 - 2^(-k) (k = 1 .. 10: the median up to the 99.9th), taken
// from the first chunk, which only sets them, and the second-order test of
// the uncropped times and of those below the 90th percentile.
class Tests {
 public:
  static constexpr int crops = 10;

  void setCrops(std::vector<std::uint64_t> times) {
    std::sort(times.begin(), times.end());
    for (int k = 0; k < crops; ++k) {
      const double q = 1 - std::ldexp(1.0, -(k + 1));
      limit_[k] = static_cast<double>(times[static_cast<std::size_t>(q * (times.size() - 1))]);
    }
  }
  void push(std::uint64_t time, int cls) {
    const double x = static_cast<double>(time);
    raw_.push(x, cls);
    for (int k = 0; k < crops; ++k)
      if (x < limit_[k]) cropped_[k].push(x, cls);
    // The centred products once the means have settled, as dudect does.
    if (raw_.count(0) > 10000 && raw_.count(1) > 10000) {
      const double d = x - raw_.mean(cls);
      second_.push(d * d, cls);
      if (x < limit_[3]) {
        const double c = x - cropped_[3].mean(cls);
        secondCropped_.push(c * c, cls);
      }
    }
  }
  // The largest |t| and which test gave it.
  double maxT(std::string* which) const {
    double best = std::fabs(raw_.t());
    *which = "uncropped";
    auto consider = [&](const Welch& w, std::string name) {
      if (std::fabs(w.t()) > best) {
        best = std::fabs(w.t());
        *which = std::move(name);
      }
    };
    for (int k = 0; k < crops; ++k) consider(cropped_[k], "below p" + std::to_string(k + 1));
    consider(second_, "second order");
    consider(secondCropped_, "second order below p4");
    return best;
  }
  double meanOf(int cls) const { return raw_.mean(cls); }
  // The smallest difference of the means below the median that reaches
  // the threshold `t`: the test's resolution, in ticks.
  double resolution(double t) const { return cropped_[0].resolution(t); }

 private:
  Welch raw_, cropped_[crops], second_, secondCropped_;
  double limit_[crops] = {};
};

// --- The inputs.

std::mt19937_64 rng(std::random_device{}());

// A random number below p (the top bit clear; p's top limb is 0xBBDA...).
Number randomBelowP() {
  Number x;
  for (auto& l : x.limb) l = rng();
  x.limb[elementLimbs - 1] &= ~(mp_limb_t{1} << 63);
  return x;
}
// A random public value for a session or agreeKey: below p and not 0, 1
// or p - 1 (a trivial one ends the session before any secret is used).
Number randomPublic() {
  for (;;) {
    Number x = randomBelowP();
    if (!trivial(x)) return x;
  }
}
// The fixed exponent: every 5-bit digit zero but one, in the middle.
Number fixedExponent() {
  Number e;
  e.limb[6] = mp_limb_t{1} << 3;  // bit 387: digit 77
  return e;
}
// A fixed shared value with many zero limbs: the low limb alone.
Number fixedShared() { return Number(0x5deece66dULL); }

Number randomExponent() {
  Number e;
  for (auto& l : e.limb) l = rng();
  return e;
}

std::uint64_t sink = 0;  // results feed it, so that no call is elided

// A target: draws a chunk's inputs for the given classes (0 fixed, 1
// random), then runs measurement i of the chunk.
struct Target {
  virtual ~Target() = default;
  virtual void prepare(const std::vector<std::uint8_t>& classes) = 0;
  virtual void run(std::size_t i) = 0;
};

// x^e, a random x, the exponent per class.
struct PowerModTarget : Target {
  std::vector<Number> x, e;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    x.resize(classes.size());
    e.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
      x[i] = randomBelowP();
      e[i] = classes[i] ? randomExponent() : fixedExponent();
    }
  }
  void run(std::size_t i) override { sink += powerMod(x[i], e[i]).limb[0]; }
};

struct GeneratorPowerTarget : Target {
  std::vector<Number> e;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    e.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) e[i] = classes[i] ? randomExponent() : fixedExponent();
  }
  void run(std::size_t i) override { sink += generatorPower(e[i]).limb[0]; }
};

// A full batch, every lane's exponent of the measurement's class.
struct PowerModBatchTarget : Target {
  std::vector<std::array<Number, batchLanes>> x, e;
  std::array<Number, batchLanes> out;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    x.resize(classes.size());
    e.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i)
      for (std::size_t lane = 0; lane < batchLanes; ++lane) {
        x[i][lane] = randomBelowP();
        e[i][lane] = classes[i] ? randomExponent() : fixedExponent();
      }
  }
  void run(std::size_t i) override {
    powerModBatch(x[i], e[i], out);
    sink += out[0].limb[0];
  }
};

struct GeneratorPowerBatchTarget : Target {
  std::vector<std::array<Number, batchLanes>> e;
  std::array<Number, batchLanes> out;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    e.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i)
      for (std::size_t lane = 0; lane < batchLanes; ++lane) e[i][lane] = classes[i] ? randomExponent() : fixedExponent();
  }
  void run(std::size_t i) override {
    generatorPowerBatch(e[i], out);
    sink += out[0].limb[0];
  }
};

// The client's agreeKey: a public B, the secret exponent per class.
struct AgreeKeyTarget : Target {
  std::vector<Number> b, e;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    b.resize(classes.size());
    e.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
      b[i] = randomPublic();
      e[i] = classes[i] ? randomExponent() : fixedExponent();
    }
  }
  void run(std::size_t i) override {
    Key key;
    if (!agreeKey(b[i], e[i], &key)) sink += key[0];
  }
};

// The key derivation: the shared value per class.
struct DeriveKeyTarget : Target {
  std::vector<Number> s;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    s.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) s[i] = classes[i] ? randomBelowP() : fixedShared();
  }
  void run(std::size_t i) override {
    Key key;
    if (!deriveKey(s[i], &key)) sink += key[0];
  }
};

// The server's seal (sealGreeting): the key per class, a random IV.
struct SealTarget : Target {
  std::vector<Key> key;
  std::vector<Iv> iv;
  void prepare(const std::vector<std::uint8_t>& classes) override {
    key.resize(classes.size());
    iv.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
      for (auto& v : key[i]) v = classes[i] ? static_cast<std::uint8_t>(rng()) : 0x5a;
      for (auto& v : iv[i]) v = static_cast<std::uint8_t>(rng());
    }
  }
  void run(std::size_t i) override {
    Sealed out;
    if (!sealGreeting(key[i], iv[i], &out)) sink += out[0];
  }
};

// A whole session (runSession over the in-memory stream, on a loop run by
// runBatching, as the server runs one): a random A from the client, b from
// the random source per class, a random IV.
struct SessionInput {
  Element b;
  Iv iv;
};
const SessionInput* sessionInput = nullptr;
std::error_code sessionSource(std::span<std::uint8_t> out) {
  if (out.size() == elementBytes)
    std::copy(sessionInput->b.begin(), sessionInput->b.end(), out.begin());
  else if (out.size() == ivBytes)
    std::copy(sessionInput->iv.begin(), sessionInput->iv.end(), out.begin());
  else
    return std::make_error_code(std::errc::invalid_argument);
  return {};
}

struct SessionTarget : Target {
  std::vector<SessionInput> inputs;
  std::vector<std::shared_ptr<testing::StreamScript>> scripts;
  asio::io_context context{1};
  void prepare(const std::vector<std::uint8_t>& classes) override {
    inputs.resize(classes.size());
    scripts.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
      inputs[i].b = toElement(classes[i] ? randomExponent() : fixedExponent());
      for (auto& v : inputs[i].iv) v = static_cast<std::uint8_t>(rng());
      const Element message = toElement(randomPublic());
      scripts[i] = std::make_shared<testing::StreamScript>();
      scripts[i]->input.assign(message.begin(), message.end());
      scripts[i]->written.reserve(replyBytes);
    }
  }
  void run(std::size_t i) override {
    sessionInput = &inputs[i];
    context.restart();
    asio::co_spawn(context,
                   runSession(testing::FakeStream(TupleExecutor(context.get_executor()), scripts[i]), sessionSource,
                              testing::fakeStreamSettings, false),
                   asio::detached);
    runBatching(context);
    sink += scripts[i]->written.size() == replyBytes ? scripts[i]->written.back() : 1000;
  }
};

// --- The controls: a generatorPower over a table of the generator table's
// size (154 rows of 32 entries of 96 bytes, one row per 5-bit digit of the
// exponent), each with a leak a maintainer might write. The products are
// taken modulo 2^768 (the low half of mpn_mul_n), which has no
// operand-dependent instruction, so that each control shows its one leak.

struct LeakyGenerator : GeneratorPowerTarget {
  std::vector<std::array<Number, number::windowEntries>> table;
  LeakyGenerator() : table(number::windowCount) {
    for (auto& row : table)
      for (auto& entry : row) entry = randomBelowP();
  }
  static void multiply(Number& acc, const Number& by) {
    mp_limb_t product[2 * elementLimbs];
    mpn_mul_n(product, acc.limb.data(), by.limb.data(), elementLimbs);
    std::copy_n(product, elementLimbs, acc.limb.begin());
  }
};

// Each row's entry selected by reading every entry under a mask, but the
// row's product skipped when its digit is zero (an early exit on a zero
// digit).
struct ZeroDigitControl : LeakyGenerator {
  void run(std::size_t i) override {
    Number acc(1), entry;
    for (int d = 0; d < number::windowCount; ++d) {
      const std::uint64_t digit = number::digitOf(e[i], d);
      for (int j = 0; j < number::windowEntries; ++j) {
        const mp_limb_t mask = 0 - static_cast<mp_limb_t>(static_cast<std::uint64_t>(j) == digit);
        for (std::size_t l = 0; l < elementLimbs; ++l)
          entry.limb[l] = (entry.limb[l] & ~mask) | (table[d][j].limb[l] & mask);
      }
      if (digit == 0) continue;
      multiply(acc, entry);
    }
    sink += acc.limb[0];
  }
};

// Every row's product taken, but its entry read at the digit (a table read
// at a secret index).
struct TableIndexControl : LeakyGenerator {
  void run(std::size_t i) override {
    Number acc(1);
    for (int d = 0; d < number::windowCount; ++d) multiply(acc, table[d][number::digitOf(e[i], d)]);
    sink += acc.limb[0];
  }
};

struct TargetKind {
  const char* name;
  bool control;
  bool ifma;  // on the IFMA path (skips without it); else the GMP path
  std::function<std::unique_ptr<Target>()> make;
};

template <class T>
std::function<std::unique_ptr<Target>()> maker() {
  return [] { return std::make_unique<T>(); };
}

const std::vector<TargetKind>& kinds() {
  static const std::vector<TargetKind> all = {
      {"powerMod_gmp", false, false, maker<PowerModTarget>()},
      {"powerMod_ifma", false, true, maker<PowerModTarget>()},
      {"powerModBatch_ifma", false, true, maker<PowerModBatchTarget>()},
      {"generatorPower_gmp", false, false, maker<GeneratorPowerTarget>()},
      {"generatorPower_ifma", false, true, maker<GeneratorPowerTarget>()},
      {"generatorPowerBatch_ifma", false, true, maker<GeneratorPowerBatchTarget>()},
      {"agreeKey_gmp", false, false, maker<AgreeKeyTarget>()},
      {"agreeKey_ifma", false, true, maker<AgreeKeyTarget>()},
      {"session_gmp", false, false, maker<SessionTarget>()},
      {"session_ifma", false, true, maker<SessionTarget>()},
      {"deriveKey", false, false, maker<DeriveKeyTarget>()},
      {"seal", false, false, maker<SealTarget>()},
      {"control_zero_digit", true, false, maker<ZeroDigitControl>()},
      {"control_table_index", true, false, maker<TableIndexControl>()},
  };
  return all;
}

constexpr double passBelow = 4.5;
constexpr double controlAbove = 10;
constexpr std::size_t chunk = 10000;

// Measures one target; returns whether it met its bound.
bool measure(const TargetKind& kind, std::size_t perClass) {
  if (kind.ifma) {
    if (!power_internal::forcePath(Path::ifma)) {
      std::printf("%s: no IFMA on this processor or in this build, timing test skipped\n", kind.name);
      return true;
    }
  } else {
    power_internal::forcePath(Path::gmp);
  }
  std::unique_ptr<Target> target = kind.make();
  Tests tests;
  std::vector<std::uint8_t> classes(chunk);
  std::vector<std::uint64_t> times(chunk);
  const auto began = std::chrono::steady_clock::now();
  std::size_t counted[2] = {0, 0};
  // The first chunk warms the caches and the tables and sets the crops.
  for (bool first = true; counted[0] < perClass || counted[1] < perClass; first = false) {
    for (auto& c : classes) c = static_cast<std::uint8_t>(rng() & 1);
    target->prepare(classes);
    for (std::size_t i = 0; i < chunk; ++i) {
      const std::uint64_t start = clockStart();
      target->run(i);
      times[i] = clockStop() - start;
    }
    if (first) {
      tests.setCrops(times);
      continue;
    }
    for (std::size_t i = 0; i < chunk; ++i) {
      tests.push(times[i], classes[i]);
      ++counted[classes[i]];
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string which;
  const double t = tests.maxT(&which);
  const bool ok = kind.control ? t > controlAbove : t < passBelow;
  std::printf("%s: max |t| %.2f (%s), %zu fixed and %zu random measurements, mean %.0f and %.0f ticks "
              "(a difference of %.2f below the median would reach %.1f), %.1f s: %s\n",
              kind.name, t, which.c_str(), counted[0], counted[1], tests.meanOf(0), tests.meanOf(1),
              tests.resolution(passBelow), passBelow, seconds,
              ok ? (kind.control ? "caught, as it must be" : "passed")
                 : (kind.control ? "CONTROL NOT CAUGHT" : "TIMING DIFFERENCE"));
  std::fflush(stdout);
  return ok;
}

// Pins the thread to the core it runs on now.
void pin() {
  const int core = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core < 0 ? 0 : core, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::printf("timing_check: could not pin to core %d\n", core);
  else std::printf("timing_check: pinned to core %d, clock %s\n", core, clockName);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t perClass = 1000000;
  if (const char* env = std::getenv("DHGREET_TIMING_MEASUREMENTS")) perClass = std::strtoull(env, nullptr, 10);
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-n" && i + 1 < argc)
      perClass = std::strtoull(argv[++i], nullptr, 10);
    else
      names.push_back(arg);
  }
  if (names.empty() || perClass == 0) {
    std::fprintf(stderr, "usage: timing_check [-n MEASUREMENTS] TARGET...\ntargets:");
    for (const TargetKind& kind : kinds()) std::fprintf(stderr, " %s", kind.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The session's log line (B) goes nowhere while the targets run.
  struct QuietLog {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QuietLog() {
      if (fd >= 0) setLogDescriptor(fd);
    }
    ~QuietLog() {
      if (fd < 0) return;
      setLogDescriptor(STDERR_FILENO);
      ::close(fd);
    }
  } quiet;
  pin();
  bool ok = true;
  for (const std::string& name : names) {
    auto kind = std::find_if(kinds().begin(), kinds().end(), [&](const TargetKind& k) { return name == k.name; });
    if (kind == kinds().end()) {
      std::fprintf(stderr, "timing_check: no target %s\n", name.c_str());
      return 2;
    }
    bool passed = measure(*kind, perClass);
    if (!passed && !kind->control) {
      std::printf("%s: measured again, in a new series\n", kind->name);
      passed = measure(*kind, perClass);
    }
    ok = passed && ok;
  }
  releaseThreadSealer();
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink & 1));
  return ok ? 0 : 1;
}
