// Counts the heap allocations of the program that links allocation_count.cc:
// every operator new (the program's, the standard library's, Asio's),
// libcrypto's own allocations and GMP's. A program links it at most once,
// since it replaces the global operator new and delete.
//
// libcrypto takes allocation functions only before its first allocation;
// the counter installs them while the program's static objects are built,
// which is before that in the programs that link it (their static objects
// call no libcrypto). countsLibcrypto() says whether that worked. Direct
// calls of malloc from C libraries (the C library's own, say) are not
// counted.
#ifndef DHGREET_BENCH_ALLOCATION_COUNT_H_
#define DHGREET_BENCH_ALLOCATION_COUNT_H_

#include <cstdint>

namespace dhgreet::allocation_count {

// Allocations made by every thread since the program started.
std::uint64_t total();

// Whether libcrypto's allocations are among them.
bool countsLibcrypto();

}  // namespace dhgreet::allocation_count

#endif  // DHGREET_BENCH_ALLOCATION_COUNT_H_
