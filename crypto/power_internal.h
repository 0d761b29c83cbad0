// Internals of the exponentiation (power.cc, power_ifma.cc, power_batch.cc),
// for tests and benchmarks: which path powerMod and generatorPower take, and
// the IFMA kernels themselves; and what power.cc holds for the kernels.
//
// Two paths compute the residue modulo m = p/4: GMP's mpn_sec_powm with a
// table of 64-bit Montgomery multiplications for the generator, on every
// processor; and AVX-512 IFMA kernels in radix 2^52 (power_ifma.cc) where
// the processor has them. The path is chosen once, at start-up, from what
// the processor reports; both give the same results.
#ifndef DHGREET_CRYPTO_POWER_INTERNAL_H_
#define DHGREET_CRYPTO_POWER_INTERNAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/group.h"
#include "crypto/number.h"
#include "crypto/power_batch.h"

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

// The two ends of powerMod, shared with the batch: x mod m for any
// x < 2^768, and the result modulo p from rm = x^e mod m (rm < m), the
// residue modulo 4 taken from x and the shape of e without a branch on e.
Number reduceModM(const Number& x);
Number joinModP(const Number& x, const Number& e, const Number& rm);

// The last step of the IFMA kernels, single and batch: value - m where
// value >= m, else value, for value <= m, by ct::subtractIfAtLeast. Defined
// in power.cc, so that it is plain x86-64 and never inlined into an AVX-512
// function: with ct::barrier's inline assembly inside one, GCC 12 left that
// function without its vzeroupper, and the SSE2 scan of the GMP path then
// ran at half speed on the dirty upper state.
Number reduceOnce(Number value);

// The powers of g that every path's generator table holds, each path in
// its own form: row i, entry j is g^(j 2^(5 i)) R mod `modulus`
// (R = 2^montgomeryBits), as limbs, least significant first, room for a
// modulus of 13 limbs (the IFMA path's m' = m k). Public values only,
// computed with mpz (which divides), once per table.
using TablePower = std::array<mp_limb_t, elementLimbs + 1>;
using TablePowerRow = std::array<TablePower, number::windowEntries>;
std::vector<TablePowerRow> generatorPowers(std::span<const mp_limb_t> modulus, int montgomeryBits);

// The batch kernels (power_batch.cc), where the IFMA kernels run: up to
// batchLanes residues modulo m at once, one number per 64-bit lane, in
// radix 2^52 with 15 digits. Neither branches on any lane's exponent nor
// indexes memory by it; the count is public. The generator's table
// (590 KB) is built on the first call of generatorPowerModM.
namespace batch {

// out[i] = x[i]^e[i] mod m for i < count <= batchLanes, x[i] < m; 0^0 = 1.
void powerModM(const Number* x, const Number* e, Number* out, std::size_t count);
// out[i] = g^e[i] mod m for i < count <= batchLanes.
void generatorPowerModM(const Number* e, Number* out, std::size_t count);

}  // namespace batch

}  // namespace dhgreet::power_internal

#endif  // DHGREET_CRYPTO_POWER_INTERNAL_H_
