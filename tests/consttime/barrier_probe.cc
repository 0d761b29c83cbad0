// Probes of the value barriers in crypto/consttime.h, for the test
// consttime_barriers (barriers.sh): each function hands one helper a
// constant, as a caller's mask or bit would look to an optimiser that could
// see through the helper. With the barrier the optimiser cannot fold the
// helper away, and the function computes; without it, the function is a
// constant or a copy of its argument. Built with the release flags of the
// objects that ship, by the same compiler.
#include <cstdint>

#include "crypto/consttime.h"

using dhgreet::ct::isZero;
using dhgreet::ct::maskOf;
using dhgreet::ct::select;

// isZero(0) folds to 1.
extern "C" [[gnu::noinline]] std::uint64_t consttimeProbeIsZero() { return isZero(0); }
// maskOf(1) folds to all ones.
extern "C" [[gnu::noinline]] std::uint64_t consttimeProbeMaskOf() { return maskOf(1); }
// A select under an all-ones mask folds to its first value.
extern "C" [[gnu::noinline]] std::uint64_t consttimeProbeSelect(std::uint64_t a, std::uint64_t b) {
  return select(~std::uint64_t{0}, a, b);
}
// The same under a mask from equalMask of two equal constants, which folds
// through both isZero and maskOf.
extern "C" [[gnu::noinline]] std::uint64_t consttimeProbeEqualMask(std::uint64_t a, std::uint64_t b) {
  return select(dhgreet::ct::equalMask(3, 3), a, b);
}
