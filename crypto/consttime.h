// Constant-time helpers shared by the exponentiation paths (power.cc and
// the IFMA kernels): masks, selection, a borrow kept as a value, and tables
// whose only reader is a scan of every entry.
//
// A secret value is only ever combined with others by arithmetic and
// bitwise operations; none of these functions branches or indexes memory
// by one. barrier() hides a value from the optimiser, so that it cannot
// recognise a mask as a boolean and turn the selection back into a branch.
// The borrow is computed with 64-bit logic rather than read out of a
// 128-bit subtraction, so that MemorySanitizer and valgrind's memcheck
// both see it depend on its operands.
#ifndef DHGREET_CRYPTO_CONSTTIME_H_
#define DHGREET_CRYPTO_CONSTTIME_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/secret.h"

// Marks a value computed from secrets as public from here on, where the
// protocol makes it so (B = g^b goes on the wire). It does nothing, except
// in the constant-time checks, which define DHGREET_CT_VALIDATION before
// any include so that memcheck stops treating the value's bytes as secret
// there. A macro, so that its two forms are never inline code of the same
// name in one program.
#if defined(DHGREET_CT_VALIDATION) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define DHGREET_CT_DECLASSIFY(value) VALGRIND_MAKE_MEM_DEFINED(&(value), sizeof(value))
#else
#define DHGREET_CT_DECLASSIFY(value) ((void)(value))
#endif

// A copy of `value` that the constant-time checks treat as public, for the
// one kind of use that shows a secret on purpose: the -verbose log lines
// (b, s and the key in decimal or hex). Only the copy is declassified, and
// only where it is rendered; the value itself stays secret for everything
// that follows, so the checks still see every other use of it. Everywhere
// but those log lines a secret is rendered, copied or compared as it is.
#define DHGREET_CT_SHOWN(value)                  \
  ([&] {                                         \
    auto dhgreetShown = (value);                 \
    DHGREET_CT_DECLASSIFY(dhgreetShown);         \
    return dhgreetShown;                         \
  }())

namespace dhgreet::ct {

// v, unknown to the optimiser. MemorySanitizer reports every poisoned
// input of an asm statement as a use, so its build (the constant-time
// check of the IFMA kernels) goes without the barrier.
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define DHGREET_CT_PLAIN_BARRIER 1
#endif
#endif
template <class T>
inline T barrier(T v) {
#if !defined(DHGREET_CT_PLAIN_BARRIER)
  asm("" : "+r"(v));
#endif
  return v;
}

// 1 when v is zero, else 0.
inline std::uint64_t isZero(std::uint64_t v) {
  v = barrier(v);
  return 1 ^ ((v | (0 - v)) >> 63);
}

// All ones for bit 1, zero for bit 0.
inline std::uint64_t maskOf(std::uint64_t bit) { return 0 - barrier(bit); }

// All ones when a == b, else zero.
inline std::uint64_t equalMask(std::uint64_t a, std::uint64_t b) { return maskOf(isZero(a ^ b)); }

// a where mask is all ones, b where it is zero.
inline std::uint64_t select(std::uint64_t mask, std::uint64_t a, std::uint64_t b) {
  mask = barrier(mask);
  return (a & mask) | (b & ~mask);
}

// a - b - borrowIn (borrowIn 0 or 1) into *difference; returns the borrow out.
constexpr std::uint64_t subtractBorrow(std::uint64_t a, std::uint64_t b, std::uint64_t borrowIn,
                                       std::uint64_t* difference) {
  const std::uint64_t d = a - b - borrowIn;
  *difference = d;
  // The borrow is the top bit of (~a & b) | (~(a ^ b) & d).
  return ((~a & b) | (~(a ^ b) & d)) >> 63;
}

// value - m where value >= m, else value: one subtraction with the borrow
// kept as a value, then a masked choice. Both paths leave Montgomery form
// through it. (The borrow that GMP's mpn_sub_n returns comes out of an
// "sbb r, r", which valgrind's memcheck takes as defined: a branch on it
// would go unseen there.)
template <class Limb, std::size_t N>
void subtractIfAtLeast(std::array<Limb, N>& value, const std::array<Limb, N>& m) {
  std::array<Limb, N> reduced;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < N; ++i) {
    std::uint64_t d;
    borrow = subtractBorrow(value[i], m[i], borrow, &d);
    reduced[i] = static_cast<Limb>(d);
  }
  const std::uint64_t keep = maskOf(borrow);  // all ones when value < m
  for (std::size_t i = 0; i < N; ++i) value[i] = static_cast<Limb>(select(keep, value[i], reduced[i]));
  wipe(reduced.data(), sizeof reduced);
}

// A table of Count entries, written at public positions and read only by
// Reader, which must read every entry and keep one under masks. A direct
// read (table[i], a copy of an entry) does not compile.
template <class Entry, std::size_t Count, class Reader>
class Table {
 public:
  static constexpr std::size_t count = Count;
  // Sets entry j; j must not depend on a secret.
  void put(std::size_t j, const Entry& entry) { entries_[j] = entry; }
  void clear() { wipe(entries_, sizeof entries_); }

 private:
  friend Reader;
  Entry entries_[Count];
};

}  // namespace dhgreet::ct

#endif  // DHGREET_CRYPTO_CONSTTIME_H_
