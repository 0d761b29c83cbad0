// libdhgreet-count-alloc.so: counts a program's heap allocations, for
// bench/counts.sh. Loaded with LD_PRELOAD, it takes the place of glibc's
// allocation functions, counts every call in a relaxed atomic and hands
// the call to glibc's own implementation (its __libc_* entry points, so no
// dlsym, which can itself allocate). At exit it writes the count, in
// decimal with a line feed, to the file that DHGREET_COUNT_ALLOC_FILE
// names, if any.
//
// operator new and its variants are not interposed: libstdc++ implements
// them on malloc (and aligned_alloc for the aligned ones), so each is
// counted there once. free is not counted.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

std::atomic<unsigned long long> allocations{0};

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Read once at start, while the environment is surely intact.
const char* countFile = nullptr;

__attribute__((constructor)) void readFileName() { countFile = std::getenv("DHGREET_COUNT_ALLOC_FILE"); }

// Runs after the program's own exit handlers and static destructors that
// were registered after this library was loaded. The count is read before
// the file is opened, so stdio's own allocations here are not in it.
__attribute__((destructor)) void writeCount() {
  if (!countFile) return;
  const unsigned long long total = allocations.load(std::memory_order_relaxed);
  if (std::FILE* file = std::fopen(countFile, "w")) {
    std::fprintf(file, "%llu\n", total);
    std::fclose(file);
  }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* old, std::size_t size) {
  count();
  return __libc_realloc(old, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (!memory) return ENOMEM;
  *out = memory;
  return 0;
}

void* valloc(std::size_t size) {
  count();
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
  count();
  return __libc_pvalloc(size);
}

}  // extern "C"
