// Portable stand-ins for the AVX-512 intrinsics the IFMA kernels use, so
// that the kernels' own source builds without AVX-512 and runs under
// valgrind's memcheck, which cannot execute AVX-512. The kernels' control
// flow and memory addresses are their own; only what happens inside a
// register changes.
//
// Every stand-in is free of branches and conditional moves on lane values:
// comparisons become masks by arithmetic, masked operations select by
// and/or, and ct::barrier keeps the compiler from turning a mask back into
// a condition. memcheck then reports only what the kernels themselves do.
// The 52-bit multiplies are exact (a 128-bit product), so the emulated
// kernels compute the same numbers as the real ones and their results are
// checked against mpz_powm as well.
//
// Included first by the emulated build's wrapper of each kernel file (see
// tests/consttime/CMakeLists.txt), in place of <immintrin.h>.
#ifndef DHGREET_TESTS_CONSTTIME_IFMA_EMULATED_H_
#define DHGREET_TESTS_CONSTTIME_IFMA_EMULATED_H_

#if defined(DHGREET_IFMA_NARROW)
#error "the emulation has the 512-bit intrinsics only"
#endif

#include <cstdint>

#include "crypto/consttime.h"

namespace dhgreet::emulated {

constexpr std::uint64_t low52 = (std::uint64_t{1} << 52) - 1;

template <int L>
struct alignas(8 * L) Vector {
  std::uint64_t lane[L];
};

// The lane's bit of a mask, as all ones or zero.
inline std::uint64_t laneMask(unsigned mask, int i) { return ct::maskOf((mask >> i) & 1); }
// 1 when a > b (the borrow of b - a), else 0.
inline std::uint64_t greater(std::uint64_t a, std::uint64_t b) {
  std::uint64_t unused;
  return ct::subtractBorrow(b, a, 0, &unused);
}

}  // namespace dhgreet::emulated

// Inlined and unrolled, as the real instructions are, so that the kernels
// compile to the same loops and calls as the shipped ones
// (consttime_shipped_branches compares them).
#define DHGREET_EMULATED __attribute__((always_inline))
#define DHGREET_LANES _Pragma("GCC unroll 8")

using __m512i = dhgreet::emulated::Vector<8>;
using __m128i = dhgreet::emulated::Vector<2>;
using __mmask8 = std::uint8_t;

DHGREET_EMULATED inline __m512i _mm512_load_si512(const void* p) {
  __m512i v;
  const auto* q = static_cast<const std::uint64_t*>(p);
  DHGREET_LANES for (int i = 0; i < 8; ++i) v.lane[i] = q[i];
  return v;
}
DHGREET_EMULATED inline void _mm512_store_si512(void* p, __m512i v) {
  auto* q = static_cast<std::uint64_t*>(p);
  DHGREET_LANES for (int i = 0; i < 8; ++i) q[i] = v.lane[i];
}
DHGREET_EMULATED inline __m512i _mm512_setzero_si512() { return __m512i{}; }
DHGREET_EMULATED inline __m512i _mm512_set1_epi64(long long x) {
  __m512i v;
  DHGREET_LANES for (auto& l : v.lane) l = static_cast<std::uint64_t>(x);
  return v;
}
DHGREET_EMULATED inline __m512i _mm512_add_epi64(__m512i a, __m512i b) {
  DHGREET_LANES for (int i = 0; i < 8; ++i) a.lane[i] += b.lane[i];
  return a;
}
DHGREET_EMULATED inline __m512i _mm512_and_si512(__m512i a, __m512i b) {
  DHGREET_LANES for (int i = 0; i < 8; ++i) a.lane[i] &= b.lane[i];
  return a;
}
DHGREET_EMULATED inline __m512i _mm512_srli_epi64(__m512i a, unsigned int count) {
  DHGREET_LANES for (auto& l : a.lane) l >>= count;
  return a;
}
// acc + the low 52 bits of the 104-bit product of the low 52 bits of a and b.
DHGREET_EMULATED inline __m512i _mm512_madd52lo_epu64(__m512i acc, __m512i a, __m512i b) {
  using dhgreet::emulated::low52;
  DHGREET_LANES for (int i = 0; i < 8; ++i) acc.lane[i] += ((a.lane[i] & low52) * (b.lane[i] & low52)) & low52;
  return acc;
}
// acc + the high 52 bits of that product.
DHGREET_EMULATED inline __m512i _mm512_madd52hi_epu64(__m512i acc, __m512i a, __m512i b) {
  using dhgreet::emulated::low52;
  DHGREET_LANES for (int i = 0; i < 8; ++i)
    acc.lane[i] += static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(a.lane[i] & low52) * (b.lane[i] & low52)) >> 52);
  return acc;
}
// Lanes shift..7 of lo, then lanes 0..shift-1 of hi.
DHGREET_EMULATED inline __m512i _mm512_alignr_epi64(__m512i hi, __m512i lo, int shift) {
  __m512i v;
  DHGREET_LANES for (int i = 0; i < 8; ++i) v.lane[i] = i + shift < 8 ? lo.lane[i + shift] : hi.lane[i + shift - 8];
  return v;
}
DHGREET_EMULATED inline __mmask8 _mm512_cmpgt_epu64_mask(__m512i a, __m512i b) {
  std::uint64_t mask = 0;
  DHGREET_LANES for (int i = 0; i < 8; ++i) mask |= dhgreet::emulated::greater(a.lane[i], b.lane[i]) << i;
  return static_cast<__mmask8>(mask);
}
DHGREET_EMULATED inline __mmask8 _mm512_cmpeq_epu64_mask(__m512i a, __m512i b) {
  std::uint64_t mask = 0;
  DHGREET_LANES for (int i = 0; i < 8; ++i) mask |= dhgreet::ct::isZero(a.lane[i] ^ b.lane[i]) << i;
  return static_cast<__mmask8>(mask);
}
// a + b where the mask has the lane, src elsewhere.
DHGREET_EMULATED inline __m512i _mm512_mask_add_epi64(__m512i src, __mmask8 k, __m512i a, __m512i b) {
  DHGREET_LANES for (int i = 0; i < 8; ++i)
    src.lane[i] = dhgreet::ct::select(dhgreet::emulated::laneMask(k, i), a.lane[i] + b.lane[i], src.lane[i]);
  return src;
}
DHGREET_EMULATED inline __m512i _mm512_mask_mov_epi64(__m512i src, __mmask8 k, __m512i a) {
  DHGREET_LANES for (int i = 0; i < 8; ++i)
    src.lane[i] = dhgreet::ct::select(dhgreet::emulated::laneMask(k, i), a.lane[i], src.lane[i]);
  return src;
}
// x where the mask has the lane, src elsewhere.
DHGREET_EMULATED inline __m512i _mm512_mask_set1_epi64(__m512i src, __mmask8 k, long long x) {
  DHGREET_LANES for (int i = 0; i < 8; ++i)
    src.lane[i] = dhgreet::ct::select(dhgreet::emulated::laneMask(k, i), static_cast<std::uint64_t>(x), src.lane[i]);
  return src;
}
// Lane i: lane idx_i mod 8 of a, or of b when bit 3 of idx_i is set. Every
// source lane is read for every lane, and the index picks one by masks, as
// an address would not: the permute's index is secret in the kernels.
DHGREET_EMULATED inline __m512i _mm512_permutex2var_epi64(__m512i a, __m512i idx, __m512i b) {
  __m512i v;
  DHGREET_LANES for (int i = 0; i < 8; ++i) {
    std::uint64_t picked = 0;
    DHGREET_LANES for (int s = 0; s < 8; ++s) {
      picked |= dhgreet::ct::equalMask(idx.lane[i] & 15, static_cast<std::uint64_t>(s)) & a.lane[s];
      picked |= dhgreet::ct::equalMask(idx.lane[i] & 15, static_cast<std::uint64_t>(s + 8)) & b.lane[s];
    }
    v.lane[i] = picked;
  }
  return v;
}
// Lane i's bit set when a_i and b_i share a bit.
DHGREET_EMULATED inline __mmask8 _mm512_test_epi64_mask(__m512i a, __m512i b) {
  std::uint64_t mask = 0;
  DHGREET_LANES for (int i = 0; i < 8; ++i) mask |= (1 ^ dhgreet::ct::isZero(a.lane[i] & b.lane[i])) << i;
  return static_cast<__mmask8>(mask);
}
// b where the mask has the lane, a elsewhere.
DHGREET_EMULATED inline __m512i _mm512_mask_blend_epi64(__mmask8 k, __m512i a, __m512i b) {
  DHGREET_LANES for (int i = 0; i < 8; ++i)
    a.lane[i] = dhgreet::ct::select(dhgreet::emulated::laneMask(k, i), b.lane[i], a.lane[i]);
  return a;
}
DHGREET_EMULATED inline __m128i _mm512_castsi512_si128(__m512i a) { return __m128i{{a.lane[0], a.lane[1]}}; }
DHGREET_EMULATED inline long long _mm_extract_epi64(__m128i a, int i) { return static_cast<long long>(a.lane[i]); }

#endif  // DHGREET_TESTS_CONSTTIME_IFMA_EMULATED_H_
