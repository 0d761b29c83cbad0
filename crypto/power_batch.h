// Several exponentiations at once: the same results as powerMod and
// generatorPower, for many independent inputs in one call.
//
// Where the IFMA path is active (power_internal.h), up to batchLanes of them
// share one pass of a kernel that keeps one number per 64-bit lane of each
// register (power_batch.cc), and the residue modulo 4 and the join are those
// of powerMod. Elsewhere, and for a batch of one, each input goes through
// powerMod or generatorPower alone. Neither branches on an exponent nor
// indexes memory by one, for any lane.
#ifndef DHGREET_CRYPTO_POWER_BATCH_H_
#define DHGREET_CRYPTO_POWER_BATCH_H_

#include <cstddef>
#include <span>

#include "crypto/group.h"

namespace dhgreet {

// How many exponentiations one pass of the batch kernel computes.
inline constexpr std::size_t batchLanes = 8;

// True when the batch kernels run here: batching then pays. Otherwise the
// functions below compute one input after the other.
bool batchesPay();

// out[i] = x[i]^e[i] mod p for every i; the three spans have the same size
// (any size: more than batchLanes run as several passes). out must not
// overlap the inputs.
void powerModBatch(std::span<const Number> x, std::span<const Number> e, std::span<Number> out);
// out[i] = g^e[i] mod p; the spans have the same size.
void generatorPowerBatch(std::span<const Number> e, std::span<Number> out);

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_POWER_BATCH_H_
