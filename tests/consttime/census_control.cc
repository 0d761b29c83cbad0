// Leaks the census must report, for the positive control of
// shipped_branches.sh (consttime_census_catches_control): a jump on a
// compare mask moved into a general register (kmov; test; jcc, as GCC 12
// emits for a branch on a mask), and a prefetch at an index taken from its
// argument. Built with the release flags, never linked into anything.
#include <cstdint>

#include <immintrin.h>

extern "C" __attribute__((noinline, target("avx512f"))) int consttimeControlMaskJump(const std::uint64_t* a,
                                                                                    const std::uint64_t* b) {
  const __mmask8 equal = _mm512_cmpeq_epu64_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
  if (equal == 0xff) return 1;
  return static_cast<int>(a[0] + 2);
}

extern "C" __attribute__((noinline)) std::uint64_t consttimeControlPrefetch(const std::uint64_t* table,
                                                                           std::uint64_t digit) {
  __builtin_prefetch(table + (digit & 31) * 8);
  return table[0];
}
