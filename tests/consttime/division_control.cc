// A program whose entry point reaches a division through a call, for the
// positive control of the division check: the check must follow the call
// and report the division, or a clean report on the real functions means
// nothing.
#include <cstdint>

extern "C" __attribute__((noinline)) std::uint64_t consttimeControlDivides(std::uint64_t a, std::uint64_t b) {
  return a / b;
}

extern "C" __attribute__((noinline)) std::uint64_t consttimeControlEntry(std::uint64_t a, std::uint64_t b) {
  return consttimeControlDivides(a, b) + 1;
}

int main(int argc, char**) { return static_cast<int>(consttimeControlEntry(100, static_cast<std::uint64_t>(argc))); }
