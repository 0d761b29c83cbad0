// Internals of the exponentiation (power.cc, power_ifma.cc), for tests and
// benchmarks: which path powerMod and generatorPower take, and the IFMA
// kernels themselves.
//
// Two paths compute the residue modulo m = p/4: GMP's mpn_sec_powm with a
// table of 64-bit Montgomery multiplications for the generator, on every
// processor; and AVX-512 IFMA kernels in radix 2^52 (power_ifma.cc) where
// the processor has them. The path is chosen once, at start-up, from what
// the processor reports; both give the same results.
#ifndef DHGREET_EXCHANGE_POWER_INTERNAL_H_
#define DHGREET_EXCHANGE_POWER_INTERNAL_H_

#include <cstdint>

#include "exchange/group.h"

namespace dhgreet::power_internal {

enum class Path { gmp, ifma };

// The path powerMod and generatorPower take now.
Path activePath();
// True when this build has the IFMA kernels and this processor runs them.
bool ifmaAvailable();
// Forces a path for tests and benchmarks; asking for ifma where it is not
// available changes nothing and returns false. Not for concurrent use with
// the exponentiations.
bool forcePath(Path path);
// True once generatorPower's table for `path` has been built.
bool tableBuilt(Path path);

namespace ifma {

// True when the processor reports AVX-512 F, VL and IFMA.
bool supported();
// Builds the generator's table now rather than on the first
// generatorPowerModM; only where supported().
void prepare();
// True once the table has been built.
bool prepared();
// x^e mod m for x < m and any e < 2^768; 0^0 = 1. Neither branches on e nor
// indexes memory by it.
Number powerModM(const Number& x, const Number& e);
// g^e mod m, from the table, likewise constant time in e.
Number generatorPowerModM(const Number& e);
// The carry settling of the products on its own, for tests: in holds 16
// lanes below 2^58 whose value (sum of in[i] 2^(52 i)) is below 2^832; out
// gets its 16 digits of 52 bits. Only where supported().
void settleLanes(const std::uint64_t (&in)[16], std::uint64_t (&out)[16]);

}  // namespace ifma

}  // namespace dhgreet::power_internal

#endif  // DHGREET_EXCHANGE_POWER_INTERNAL_H_
