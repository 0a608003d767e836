// The x86 helpers of the toolchain header on hand-worked cases: this test's
// build runs their baseline form, the per-level tests of the kernels that
// use them the wider ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <limits>

#include "device/sycl_toolchain.hpp"

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// The lane mask the rasterizer visits covered cells by: a lane equal to the
// bound, or NaN, is not above it.
TEST(Toolchain, LanesAboveSetsOneBitPerLane) {
  const float low = -FLT_MAX;
  struct Case {
    std::array<float, 8> z;
    unsigned expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0xffu},
      {{low, low, low, low, low, low, low, low}, 0u},
      {{nan, 1, -inf, 2, low, 3, nan, inf}, 0b10101010u},
      {{-1e30f, low, low, low, low, low, low, 0.5f}, 0b10000001u},
  };
  for (const Case& c : cases) {
    float z[8];
    std::copy(c.z.begin(), c.z.end(), z);
    EXPECT_EQ(toolchain::lanes_above(z, low), c.expected);
  }
}

// Deposits the source's low bits, in order, at the mask's set bits.
TEST(Toolchain, BitDepositFillsTheMasksBitsInOrder) {
  struct Case {
    std::uint64_t source, mask, expected;
  };
  const Case cases[] = {
      {0b1011, 0b1111'0000, 0b1011'0000},
      {0b101, 0b1010'1000, 0b1000'1000},
      {~std::uint64_t{0}, 0x8000'0000'0000'0001u, 0x8000'0000'0000'0001u},
      {std::uint64_t{1} << 2, 0xf0f0u, 0x40u},  // the third set bit of the mask
      {0b1111, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(toolchain::bit_deposit(c.source, c.mask), c.expected) << c.source;
}

}  // namespace
