// A function that divides, for the positive control of the division check:
// the check must report it, or a clean report on the real functions means
// nothing.
#include <cstdint>

extern "C" std::uint64_t consttimeControlDivides(std::uint64_t a, std::uint64_t b) { return a / b; }
