// Probes of the value barriers in crypto/consttime.h (test
// consttime_barriers): each probe hands one helper constants, as a
// caller's mask or bit would look to an optimiser that could see through
// the helper, and asks the compiler itself whether it knows the result
// (__builtin_constant_p on the result, which GCC decides after inlining
// and constant propagation). With the barrier the result comes out of its
// asm, which the optimiser cannot see into, so it is not known; any
// weakening that takes the barrier's effect away (no asm, an asm that only
// reads its operand, a barrier on a copy of the value) lets the optimiser
// compute the result, and the probe fails. The results are checked too.
// Built with the release flags of the objects that ship, by the same
// compiler.
//
//   consttime_barrier_probe           the helpers: every probe must pass
//   consttime_barrier_probe control   the same probes on a copy of isZero
//                                     and select without barriers, which
//                                     must be reported (else a clean run
//                                     means nothing: a compiler that never
//                                     knows a result would pass anything)
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "crypto/consttime.h"

namespace {

using dhgreet::ct::equalMask;
using dhgreet::ct::isZero;
using dhgreet::ct::maskOf;
using dhgreet::ct::select;

struct Probe {
  bool known;           // the optimiser computed the result
  std::uint64_t value;  // the result
};

// The helpers as they would be without their barriers, for the control.
std::uint64_t plainIsZero(std::uint64_t v) { return 1 ^ ((v | (0 - v)) >> 63); }
std::uint64_t plainSelect(std::uint64_t mask, std::uint64_t a, std::uint64_t b) { return (a & mask) | (b & ~mask); }

#define DHGREET_PROBE(name, expression)                  \
  [[gnu::noinline]] Probe name() {                       \
    const std::uint64_t result = (expression);           \
    return {__builtin_constant_p(result) != 0, result}; \
  }

// isZero(0) would fold to 1.
DHGREET_PROBE(probeIsZero, isZero(0))
// maskOf(1) would fold to all ones.
DHGREET_PROBE(probeMaskOf, maskOf(1))
// A select under an all-ones mask would fold to its first value.
DHGREET_PROBE(probeSelect, select(~std::uint64_t{0}, 5, 7))
// The same under a mask from equalMask of two equal constants, through
// isZero and maskOf.
DHGREET_PROBE(probeEqualMask, select(equalMask(3, 3), 5, 7))
DHGREET_PROBE(controlIsZero, plainIsZero(0))
DHGREET_PROBE(controlSelect, plainSelect(~std::uint64_t{0}, 5, 7))

}  // namespace

int main(int argc, char** argv) {
  const bool control = argc > 1 && std::string(argv[1]) == "control";
  struct Case {
    const char* name;
    Probe (*probe)();
    std::uint64_t expected;
  };
  const Case helpers[] = {{"consttimeProbeIsZero", probeIsZero, 1},
                          {"consttimeProbeMaskOf", probeMaskOf, ~std::uint64_t{0}},
                          {"consttimeProbeSelect", probeSelect, 5},
                          {"consttimeProbeEqualMask", probeEqualMask, 5}};
  const Case controls[] = {{"consttimeControlIsZero", controlIsZero, 1},
                           {"consttimeControlSelect", controlSelect, 5}};
  int bad = 0;
  for (const Case& c : control ? std::span<const Case>(controls) : std::span<const Case>(helpers)) {
    const Probe p = c.probe();
    if (p.value != c.expected) {
      std::printf("%s: wrong result %llu\n", c.name, static_cast<unsigned long long>(p.value));
      ++bad;
    } else if (p.known) {
      std::printf("%s: the barrier is gone (the optimiser computed the result)\n", c.name);
      ++bad;
    } else {
      std::printf("%s: barrier in place (the result comes out of the asm)\n", c.name);
    }
  }
  return bad == 0 ? 0 : 1;
}
