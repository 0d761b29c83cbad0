// The AVX-512 IFMA intrinsics for the kernel files (power_ifma.cc,
// power_batch.cc), and what those files need around them. Include it from
// those files only, after their other includes.
//
// DHGREET_IFMA_FUNCTION(features) marks a function that uses the
// instructions, so that the rest of the program is compiled for plain
// x86-64 and the kernels run only where the CPU has them.
//
// DHGREET_IFMA_UNPOISON(address, size) tells MemorySanitizer that a value
// derived from the exponent has become public (a result); elsewhere it does
// nothing.
#ifndef DHGREET_CRYPTO_IFMA_INTRINSICS_H_
#define DHGREET_CRYPTO_IFMA_INTRINSICS_H_

#if defined(DHGREET_IFMA_EMULATED)
// The constant-time checks build the kernel files on a portable emulation
// of the intrinsics (tests/consttime/ifma_emulated.h, included by the
// build), so that valgrind can run them: same source, same control flow and
// same addresses.
#define DHGREET_IFMA_FUNCTION(features)
#else
// GCC 12's AVX-512 headers start some results from a self-initialised
// "undefined" register, which its own uninitialised-use warning flags.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#define DHGREET_IFMA_FUNCTION(features) __attribute__((target(features)))
#endif

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define DHGREET_IFMA_UNPOISON(address, size) __msan_unpoison(address, size)
#endif
#endif
#ifndef DHGREET_IFMA_UNPOISON
#define DHGREET_IFMA_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#endif  // DHGREET_CRYPTO_IFMA_INTRINSICS_H_
