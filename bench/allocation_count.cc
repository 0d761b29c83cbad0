/*
 * Replaces the global operator new and delete and hooks libcrypto's and GMP's allocators, so that
 * these requests pass through one shared atomic counter before reaching malloc or realloc. Plain
 * blocks are ordinary malloc blocks that free can take back; over-aligned ones carry a hidden
 * pointer and need their own release. A static object installs the library hooks during start-up,
 * and total() can be read at two moments to count what happened between them. Releases leave the
 * counter alone.
 */
#include "bench/allocation_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gmp.h>
#include <openssl/crypto.h>

namespace dhgreet::allocation_count {
namespace {

// Constant-initialized, so allocations made by other static constructors already count correctly.
// Relaxed order is enough, as the number guards no other memory.
std::atomic<std::uint64_t> count{0};

void* counted(std::size_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would take for exhaustion and turn into
  // bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}

// Aligned blocks come from malloc too, with the block's own start kept in
// the word before the aligned address.
void* countedAligned(std::size_t size, std::size_t alignment) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (alignment < alignof(void*)) alignment = alignof(void*);
  // Room for the worst shift plus the saved pointer. With 8-byte pointers, size 100 and alignment
  // 64 ask for 172 bytes; if raw is 0x1010, start is 0x1018, the result 0x1040, and raw is saved
  // at 0x1038.
  void* raw = std::malloc(size + alignment + sizeof(void*));
  if (raw == nullptr) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  // Rounds up by masking, which needs a power of two as the alignment.
  void* aligned = reinterpret_cast<void*>((start + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
  std::memcpy(static_cast<char*>(aligned) - sizeof(void*), &raw, sizeof raw);
  return aligned;
}

// Takes only null or pointers from countedAligned: for others, the word before p is no saved
// start.
void releaseAligned(void* p) {
  if (p == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
  std::free(raw);
}

void* cryptoMalloc(std::size_t size, const char*, int) { return counted(size); }
void* cryptoRealloc(void* p, std::size_t size, const char*, int) {
  // One call counts once, whether the block grows in place or moves.
  count.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

void* gmpMalloc(std::size_t size) { return counted(size); }
void* gmpRealloc(void* p, std::size_t, std::size_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void gmpFree(void* p, std::size_t) { std::free(p); }

struct Install {
  Install() {
    libcrypto = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
    mp_set_memory_functions(gmpMalloc, gmpRealloc, gmpFree);
  }
  bool libcrypto = false;
};
const Install installed;

}  // namespace

std::uint64_t total() { return count.load(std::memory_order_relaxed); }
bool countsLibcrypto() { return installed.libcrypto; }

}  // namespace dhgreet::allocation_count


void* operator new(std::size_t size) {
  if (void* p = dhgreet::allocation_count::counted(size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return dhgreet::allocation_count::counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return dhgreet::allocation_count::counted(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = dhgreet::allocation_count::countedAligned(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return dhgreet::allocation_count::countedAligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return dhgreet::allocation_count::countedAligned(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// The aligned forms must go through releaseAligned, since the address they get is not the one
// malloc returned.
void operator delete(void* p, std::align_val_t) noexcept { dhgreet::allocation_count::releaseAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { dhgreet::allocation_count::releaseAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { dhgreet::allocation_count::releaseAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  dhgreet::allocation_count::releaseAligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  dhgreet::allocation_count::releaseAligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  dhgreet::allocation_count::releaseAligned(p);
}
