// The carry settling of the IFMA products on crafted lanes, against plain
// carry propagation. The cases that matter (a carry rippling through lanes
// of all ones, across the two registers, into the top lane) come up about
// once in 2^46 random products, so the exponentiation tests never reach
// them; here they are built on purpose.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/power_internal.h"

namespace dhgreet {
namespace {

namespace ifma = power_internal::ifma;
using Lanes = std::uint64_t[16];

constexpr std::uint64_t digitMask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t laneLimit = std::uint64_t{1} << 58;  // lanes stay below this

// Plain propagation: the value's digits, and whether the value fits 832 bits.
bool reference(const Lanes& in, Lanes& out) {
  std::uint64_t carry = 0;
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t t = in[i] + carry;
    out[i] = t & digitMask;
    carry = t >> 52;
  }
  return carry == 0;
}

std::string show(const Lanes& lanes) {
  std::string s;
  char buf[24];
  for (int i = 15; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%s%llx", i == 15 ? "" : " ", static_cast<unsigned long long>(lanes[i]));
    s += buf;
  }
  return s;
}

// Settles in and compares with the reference; returns false on a mismatch.
bool agrees(const Lanes& in) {
  Lanes expected, got;
  if (!reference(in, expected)) return true;  // outside the contract
  ifma::settleLanes(in, got);
  for (int i = 0; i < 16; ++i)
    if (got[i] != expected[i]) {
      ADD_FAILURE() << "lanes " << show(in) << "\nsettled " << show(got) << "\nexpected " << show(expected);
      return false;
    }
  return true;
}

class Settle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ifma::supported()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  }
};

// A carry generated at `from` (a lane just past 2^52 - 1 once its own
// excess is in), rippling through `length` lanes of all ones above it.
TEST_F(Settle, RipplesThroughRunsOfAllOnes) {
  for (int from = 0; from < 16; ++from)
    for (int length = 0; from + length < 16; ++length)
      for (std::uint64_t start : {digitMask + 1, digitMask + 62, laneLimit - 1}) {
        for (std::uint64_t top : {std::uint64_t{0}, digitMask - 1}) {
          SCOPED_TRACE("from " + std::to_string(from) + ", length " + std::to_string(length));
          Lanes in{};
          in[from] = start;
          for (int k = from + 1; k <= from + length && k < 16; ++k) in[k] = digitMask;
          if (from + length + 1 < 16) in[from + length + 1] = top;
          // The lanes of all ones may also get there from an excess below.
          if (!agrees(in)) return;
          if (from + 1 < 16) {
            in[from + 1] = digitMask - 1;  // turns all ones with the excess of `from`
            if (!agrees(in)) return;
          }
        }
      }
}

// Runs across the boundary of the two registers (lanes 7 and 8) and runs
// that end in the top lane, which then takes the last carry.
TEST_F(Settle, CarriesAcrossRegistersAndIntoTheTopLane) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> lanes;
  };
  const std::vector<Case> cases = {
      {"generate in 7, propagate from 8", {{7, digitMask + 1}, {8, digitMask}, {9, digitMask}}},
      {"generate in 6, propagate through 7 and 8", {{6, digitMask + 5}, {7, digitMask}, {8, digitMask}}},
      {"excess of 7 into 8", {{7, laneLimit - 1}, {8, digitMask}}},
      {"generate in 0, all ones to 14, into 15",
       {{0, digitMask + 1}, {1, digitMask}, {2, digitMask}, {3, digitMask}, {4, digitMask}, {5, digitMask},
        {6, digitMask}, {7, digitMask}, {8, digitMask}, {9, digitMask}, {10, digitMask}, {11, digitMask},
        {12, digitMask}, {13, digitMask}, {14, digitMask}, {15, 1}}},
      {"generate in 14, into 15", {{14, digitMask + 3}, {15, digitMask - 1}}},
      {"excess of 14 into 15", {{14, laneLimit - 1}, {15, digitMask - 63}}},
      {"two chains",
       {{1, digitMask + 1}, {2, digitMask}, {3, 5}, {9, digitMask + 2}, {10, digitMask}, {11, digitMask}}},
      {"every lane at the bound but the top", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes in{};
    if (c.lanes.empty())
      for (int i = 0; i < 15; ++i) in[i] = laneLimit - 1;
    for (auto [lane, value] : c.lanes) in[lane] = value;
    EXPECT_TRUE(agrees(in));
  }
}

// Random mixes of the lanes that make carries: all ones, just past, one
// short, large excesses and plain digits.
TEST_F(Settle, CraftedMixesAgree) {
  std::mt19937_64 rng(52);
  const std::uint64_t kinds[] = {digitMask, digitMask, digitMask, digitMask + 1, digitMask - 1, 0};
  int failures = 0;
  for (int round = 0; round < 200000 && failures < 3; ++round) {
    Lanes in;
    for (auto& lane : in) {
      const unsigned kind = rng() % 9;
      lane = kind < 6    ? kinds[kind]
             : kind == 6 ? rng() % laneLimit
             : kind == 7 ? rng() & digitMask
                         : digitMask + (rng() % 63);
    }
    in[15] &= digitMask >> 1;
    if (!agrees(in)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace dhgreet
