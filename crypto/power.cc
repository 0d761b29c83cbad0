// Exponentiation modulo p = 4m (m odd) that is constant time in the
// exponent: the residue modulo 4 comes from masks over the exponent's limbs,
// the residue modulo m from GMP's mpn_sec_powm (any base) or from a table of
// powers of g (the generator), and the two are joined by the Chinese
// remainder theorem without a branch. Only the base is looked at with
// branches, and the base is public.
//
// Where the processor has AVX-512 IFMA, the residue modulo m comes from the
// kernels in power_ifma.cc instead; the choice is made once, at start-up.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

// DHGREET_NO_SSE2 builds the scan of targets without SSE2 (arm64) on
// x86-64 too, for the constant-time checks of that path.
#if defined(__SSE2__) && !defined(DHGREET_NO_SSE2)
#include <emmintrin.h>
#endif

#include <gmp.h>

#include "crypto/consttime.h"
#include "crypto/group.h"
#include "crypto/number.h"
#include "crypto/power_internal.h"

namespace dhgreet {
namespace {

constexpr mp_size_t n = elementLimbs;

// m = p / 4, odd, 766 bits.
constinit const Number m = number::quarterModulus();
static_assert(number::quarterModulus().limb[n - 1] >> 62 == 0,
              "4m < 2^768 lets products stay below 2m without a subtraction");

constexpr mp_limb_t mInverse = number::negatedInverse(number::quarterModulus().limb[0]);  // -m^-1 mod 2^64

struct ExponentShape {
  mp_limb_t zero;  // e == 0
  mp_limb_t one;   // e == 1
  mp_limb_t odd;   // e & 1
};

ExponentShape shapeOf(const Number& e) {
  mp_limb_t high = 0;
  for (mp_size_t i = 1; i < n; ++i) high |= e.limb[i];
  return {ct::isZero(high | e.limb[0]), ct::isZero(high | (e.limb[0] ^ 1)), e.limb[0] & 1};
}

// x^e mod 4 from x mod 4 (public) and the shape of e.
mp_limb_t powerMod4(mp_limb_t x, const ExponentShape& e) {
  switch (x & 3) {
    case 0: return e.zero;                 // 1 for e = 0, else 0
    case 1: return 1;
    case 2: return e.zero | (e.one << 1);  // 1, 2, then 0 from e = 2 on
    default: return 1 + 2 * e.odd;         // 3 for odd e, 1 for even
  }
}

// The y in [0, p) with y = r4 (mod 4) and y = rm (mod m), rm < m:
// y = rm + m t with t = (r4 - rm) m^-1 mod 4, and m^-1 = m mod 4.
Number joinResidues(mp_limb_t r4, const Number& rm) {
  Number y = rm;
  mp_limb_t t = ((r4 - rm.limb[0]) * m.limb[0]) & 3;
  mpn_addmul_1(y.limb.data(), m.limb.data(), n, t);  // no carry: y < 4m = p
  return y;
}

// Scratch limbs that are wiped before they are freed.
struct Scratch {
  explicit Scratch(std::size_t size) : limbs(size) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { wipe(limbs.data(), limbs.size() * sizeof(mp_limb_t)); }
  std::vector<mp_limb_t> limbs;
};

// An owner for an mpz_t.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  ~Mpz() { mpz_clear(value_); }
  operator mpz_ptr() { return value_; }

 private:
  mpz_t value_;
};

// Room that mpn_sec_mul may ask for at this size (GMP 6.2 asks for none).
// The library decides at run time, so the process checks it as it starts,
// before any product can run short.
constexpr mp_size_t mulScratch = 4;
bool mulScratchFits() {
  if (mpn_sec_mul_itch(n, n) <= mulScratch) return true;
  std::fputs("dhgreet: start-up self-check failed: GMP's mpn_sec_mul asks for more scratch than the "
             "generator's products reserve (mulScratch in crypto/power.cc)\n",
             stderr);
  std::abort();
}
[[maybe_unused]] const bool mulScratchChecked = mulScratchFits();

// Montgomery multiplication modulo m with R = 2^768, for a, b < 2m:
// r = a b / R mod m, r < 2m. Since 4m < R the result needs no final
// subtraction to stay below 2m, which keeps every step free of branches.
// mpn_sec_mul rather than mpn_mul_n: the latter may switch to Toom-Cook,
// whose steps branch on the operands, at sizes that GMP tunes per CPU.
// t is 2n + mulScratch limbs of scratch that the caller wipes.
inline void montgomeryMultiply(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b, mp_limb_t* t) {
  mpn_sec_mul(t, a, n, b, n, t + 2 * n);
  for (mp_size_t i = 0; i < n; ++i) t[i] = mpn_addmul_1(t + i, m.limb.data(), n, t[i] * mInverse);
  mpn_add_n(r, t + n, t, n);  // no carry: the sum is below 2m
}

// Fixed-base table: entry j of row i is g^(j 2^(w i)) R mod m, for the
// w-bit digits of a 768-bit exponent, built once, on first use. With w = 5 it
// has 154 rows of 32 entries (473 KB) and an exponentiation takes 153
// multiplications and no squaring; w = 4 (288 KB) needs 191 multiplications
// and w = 6 (786 KB) spends what it saves on scanning the larger rows.
using number::digitOf;
constexpr mp_size_t windowEntries = number::windowEntries;
constexpr mp_size_t windowRows = number::windowCount;
static_assert(windowRows * windowEntries * n * sizeof(mp_limb_t) < (1 << 20), "the table stays under 1 MB");

using Entry = std::array<mp_limb_t, n>;
struct RowScan;
using Row = ct::Table<Entry, windowEntries, RowScan>;

// out = row[index]: every entry is read and masked, so neither the branches
// nor the addresses depend on the index. Two limbs at a time with SSE2,
// which every x86-64 has: twice as fast as mpn_sec_tabselect on these rows
// (7.7 against 14.6 us for the 154 rows of one exponentiation).
struct RowScan {
  static void select(mp_limb_t* out, const Row& row, mp_limb_t index) {
#if defined(__SSE2__) && !defined(DHGREET_NO_SSE2)
    static_assert(n % 2 == 0);
    __m128i acc[n / 2];
    for (auto& a : acc) a = _mm_setzero_si128();
    for (mp_size_t j = 0; j < windowEntries; ++j) {
      const __m128i mask = _mm_set1_epi64x(static_cast<long long>(ct::equalMask(static_cast<mp_limb_t>(j), index)));
      const auto* entry = reinterpret_cast<const __m128i*>(row.entries_[j].data());
      for (mp_size_t k = 0; k < n / 2; ++k)
        acc[k] = _mm_or_si128(acc[k], _mm_and_si128(_mm_loadu_si128(entry + k), mask));
    }
    for (mp_size_t k = 0; k < n / 2; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + k, acc[k]);
#else
    mpn_sec_tabselect(out, row.entries_[0].data(), n, windowEntries, static_cast<mp_size_t>(index));
#endif
  }
};

std::vector<Row> buildTable() {
  const std::vector<power_internal::TablePowerRow> powers = power_internal::generatorPowers(m.limb, 768);
  std::vector<Row> table(windowRows);
  for (std::size_t row = 0; row < table.size(); ++row)
    for (std::size_t j = 0; j < windowEntries; ++j) {
      Entry entry;
      std::copy_n(powers[row][j].begin(), n, entry.begin());
      table[row].put(j, entry);
    }
  return table;
}

std::atomic<bool> tableReady{false};

// Out of line, so that the division check and the census know the first
// use's build (mpz arithmetic, which divides, on public values) by name.
[[gnu::noinline]] const std::vector<Row>& table() {
  static const std::vector<Row> built = [] {
    std::vector<Row> rows = buildTable();
    tableReady.store(true);
    return rows;
  }();
  return built;
}

Number generatorPowerModM(const Number& e) {
  const std::vector<Row>& rows = table();
  Number acc, entry;
  mp_limb_t t[2 * n + mulScratch];
  RowScan::select(acc.limb.data(), rows[0], digitOf(e, 0));
  for (int i = 1; i < windowRows; ++i) {
    RowScan::select(entry.limb.data(), rows[i], digitOf(e, i));
    montgomeryMultiply(acc.limb.data(), acc.limb.data(), entry.limb.data(), t);
  }
  // Out of Montgomery form, then below m.
  Number result;
  montgomeryMultiply(result.limb.data(), acc.limb.data(), one.limb.data(), t);
  wipe(t, sizeof t);
  ct::subtractIfAtLeast(result.limb, m.limb);
  return result;
}

bool startIfma() {
#if defined(DHGREET_HAVE_IFMA)
  return power_internal::ifma::supported();
#else
  return false;
#endif
}
const bool ifmaReady = startIfma();
std::atomic<bool> useIfma{ifmaReady};

}  // namespace

namespace power_internal {

Path activePath() { return useIfma.load(std::memory_order_relaxed) ? Path::ifma : Path::gmp; }
bool ifmaAvailable() { return ifmaReady; }
bool forcePath(Path path) {
  if (path == Path::ifma && !ifmaReady) return false;
  useIfma.store(path == Path::ifma, std::memory_order_relaxed);
  return true;
}
bool tableBuilt(Path path) {
#if defined(DHGREET_HAVE_IFMA)
  if (path == Path::ifma) return ifma::prepared();
#endif
  return path == Path::gmp && tableReady.load();
}

Number reduceModM(const Number& x) {
  Number xm, quotient;
  mpn_tdiv_qr(quotient.limb.data(), xm.limb.data(), 0, x.limb.data(), n, m.limb.data(), n);
  return xm;
}

[[gnu::noinline]] Number reduceOnce(Number value) {
  ct::subtractIfAtLeast(value.limb, m.limb);
  return value;
}

std::vector<TablePowerRow> generatorPowers(std::span<const mp_limb_t> modulus, int montgomeryBits) {
  std::vector<TablePowerRow> rows(number::windowCount);
  Mpz mod, base, entry, t;
  mpz_import(mod, modulus.size(), -1, sizeof(mp_limb_t), 0, 0, modulus.data());
  mpz_set_ui(base, 2);
  for (TablePowerRow& row : rows) {
    mpz_set_ui(entry, 1);
    for (TablePower& power : row) {
      mpz_mul_2exp(t, entry, static_cast<mp_bitcnt_t>(montgomeryBits));
      mpz_mod(t, t, mod);
      mpz_export(power.data(), nullptr, -1, sizeof(mp_limb_t), 0, 0, t);
      mpz_mul(entry, entry, base);
      mpz_mod(entry, entry, mod);
    }
    mpz_set(base, entry);  // g^(2^(5 (row + 1)))
  }
  return rows;
}

Number joinModP(const Number& x, const Number& e, const Number& rm) {
  return joinResidues(powerMod4(x.limb[0], shapeOf(e)), rm);
}

}  // namespace power_internal

Number powerMod(const Number& x, const Number& e) {
  ExponentShape shape = shapeOf(e);
  mp_limb_t r4 = powerMod4(x.limb[0], shape);

  const Number xm = power_internal::reduceModM(x);
  Number rm;
#if defined(DHGREET_HAVE_IFMA)
  if (useIfma.load(std::memory_order_relaxed)) return joinResidues(r4, power_internal::ifma::powerModM(xm, e));
#endif
  if (xm == zero) {
    rm.limb[0] = shape.zero;  // 0^e mod m: 1 for e = 0, else 0
  } else {
    static const mp_size_t itch = mpn_sec_powm_itch(n, 768, n);
    Scratch scratch(static_cast<std::size_t>(itch));
    mpn_sec_powm(rm.limb.data(), xm.limb.data(), n, e.limb.data(), 768, m.limb.data(), n,
                 scratch.limbs.data());
  }
  return joinResidues(r4, rm);
}

void prepareGeneratorPower() {
#if defined(DHGREET_HAVE_IFMA)
  if (useIfma.load(std::memory_order_relaxed)) return power_internal::ifma::prepare();
#endif
  (void)table();
}

Number generatorPower(const Number& e) {
#if defined(DHGREET_HAVE_IFMA)
  if (useIfma.load(std::memory_order_relaxed))
    return joinResidues(powerMod4(2, shapeOf(e)), power_internal::ifma::generatorPowerModM(e));
#endif
  return joinResidues(powerMod4(2, shapeOf(e)), generatorPowerModM(e));
}

}  // namespace dhgreet
