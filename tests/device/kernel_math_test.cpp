// The shared float helpers, neighbourhood and shuffle on hand-worked cases.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "device/float_atomics.hpp"
#include "device/kernel_math.hpp"
#include "device/mt19937_shuffle.hpp"
#include "device/neighbourhood.hpp"

namespace {

using namespace kernel_math;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

TEST(KernelMath, LargerAndSmallerPassOverNaN) {
  struct Case {
    float a, b, larger, smaller;
  };
  const Case cases[] = {
      {1.0f, 2.0f, 2.0f, 1.0f},   {2.0f, 1.0f, 2.0f, 1.0f},     {nan, 3.0f, 3.0f, 3.0f},
      {3.0f, nan, 3.0f, 3.0f},    {-inf, 0.5f, 0.5f, -inf},     {-4.0f, -4.0f, -4.0f, -4.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(larger(c.a, c.b), c.larger) << c.a << ", " << c.b;
    EXPECT_EQ(smaller(c.a, c.b), c.smaller) << c.a << ", " << c.b;
  }
  EXPECT_TRUE(std::isnan(larger(nan, nan)));
  EXPECT_EQ(positive_part(-2.0f), 0.0f);
  EXPECT_EQ(positive_part(2.5f), 2.5f);
  EXPECT_EQ(positive_part(nan), 0.0f);
}

TEST(KernelMath, ClampedCountKeepsLoopBoundsCountable) {
  struct Case {
    float value;
    int expected;
  };
  const Case cases[] = {
      {nan, 0},         {-inf, 0},           {-1.0f, 0},
      {0.0f, 0},        {0.75f, 0},          {2.9f, 2},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
      {2147483648.0f, INT_MAX},     {inf, INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(clamped_count<int>(c.value), c.expected) << c.value;
  EXPECT_EQ(clamped_count<int64_t>(2147483648.0f), int64_t{2147483648});
  EXPECT_EQ(clamped_count<int64_t>(inf), INT64_MAX);
}

// A 3 x 2 field (rows x columns):
//   1 2
//   3 4
//   5 6
const float field[6] = {1, 2, 3, 4, 5, 6};

// A value read before the add may be stale by then (another work-item added
// in between): the add must still land on what the cell holds.
TEST(FloatAtomics, AddFromAReadValueUsesTheCellsCurrentValue) {
  struct Case {
    float held, seen, amount, sum;
  } cases[] = {{5.0f, 5.0f, 2.0f, 7.0f}, {5.0f, 1.0f, 2.0f, 7.0f}, {-0.0f, 0.0f, 0.0f, 0.0f}, {nan, 0.0f, 1.0f, nan}};
  for (const Case& c : cases) {
    float cell = c.held;
    const float replaced = atomic_add_from(cell, c.seen, c.amount);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(replaced), std::bit_cast<std::uint32_t>(c.held)) << c.held << " " << c.seen;
    if (std::isnan(c.sum))
      EXPECT_TRUE(std::isnan(cell));
    else
      EXPECT_EQ(std::bit_cast<std::uint32_t>(cell), std::bit_cast<std::uint32_t>(c.sum)) << c.held << " " << c.seen;
  }
}

// Each half of a pair adds as a float of its own: no carry or sign crosses
// into the other half, whatever either holds.
TEST(FloatAtomics, PairAddsEachHalfAsOneFloat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    FloatPair held, amount;
  } cases[] = {{{1.5f, 2.0f}, {2.25f, -3.0f}},
               {{-1.0f, 1.0f}, {1.0f, 1e-8f}},
               {{-0.0f, -0.0f}, {-0.0f, 0.0f}},
               {{16777216.0f, 0.1f}, {1.0f, 0.2f}},
               {{nan, 5.0f}, {1.0f, 2.0f}},
               {{3.0f, inf}, {-3.0f, -inf}},
               {{0x1p-149f, -3.4028235e38f}, {-0x1p-149f, -3.4028235e38f}}};
  for (const Case& c : cases) {
    std::uint64_t cell = packed(c.held);
    atomic_add_pair(cell, c.amount);
    const FloatPair sum = unpacked(cell);
    const float expected[2] = {c.held.first + c.amount.first, c.held.second + c.amount.second};
    const float got[2] = {sum.first, sum.second};
    for (int half = 0; half < 2; ++half) {
      if (std::isnan(expected[half]))
        EXPECT_TRUE(std::isnan(got[half])) << c.held.first << " " << c.held.second << " half " << half;
      else
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[half]), std::bit_cast<std::uint32_t>(expected[half]))
            << c.held.first << " " << c.held.second << " half " << half;
    }
  }
}

// Visits counted as integers and turned into a float at once must equal one
// float addition of 1 per visit, which stops changing the value at 2^24.
TEST(FloatAtomics, CountedUnitAddsMatchOneByOne) {
  constexpr float top = 16777216.0f;  // 2^24
  const struct {
    float from;
    std::uint32_t count;
  } cases[] = {
      {0.0f, 0},         {0.0f, 1},          {0.0f, 48},        {12345.0f, 7},
      {top - 3.0f, 3},   {top - 3.0f, 4},    {top - 1.0f, 1000}, {top, 5},
      {0.0f, (1u << 24) + 3},  // more than a float counts: rounds above 2^24 before the limit
  };
  for (const auto& c : cases) {
    float one_by_one = c.from;
    for (std::uint32_t v = 0; v < c.count; ++v) one_by_one = one_by_one + 1.0f;
    EXPECT_EQ(after_unit_adds(c.from, c.count), one_by_one) << c.from << " + " << c.count;
  }
}

TEST(Neighbourhood, EdgesRepeatTheNearestCell) {
  struct Case {
    size_t y, x;
    std::array<float, 9> block;  // UL U UR / L C R / DL D DR
  };
  const Case cases[] = {
      {0, 0, {1, 1, 2, 1, 1, 2, 3, 3, 4}},
      {1, 1, {1, 2, 2, 3, 4, 4, 5, 6, 6}},
      {2, 0, {3, 3, 4, 5, 5, 6, 5, 5, 6}},
  };
  for (const Case& c : cases) {
    const Neighbourhood n = neighbourhood_at(field, c.y, c.x, 3, 2);
    const std::array<float, 9> got{n.UL, n.U, n.UR, n.L, n.C, n.R, n.DL, n.D, n.DR};
    EXPECT_EQ(got, c.block) << "cell " << c.y << ", " << c.x;
  }
  // A one-cell field reads only its cell.
  const float one = 7.0f;
  const Neighbourhood n = neighbourhood_at(&one, 0, 0, 1, 1);
  EXPECT_EQ(n.UL, 7.0f);
  EXPECT_EQ(n.DR, 7.0f);
}

TEST(Neighbourhood, SumsDropsAndDerivative) {
  // A raised centre of 2 over zeros: every orthogonal drop is 2, every
  // diagonal one 2 x 0.7071.
  const Neighbourhood peak{0, 0, 0, 0, 2, 0, 0, 0, 0};
  EXPECT_EQ(steepest_drop(peak), 2.0f);
  // A pit: the least negative drop, through a diagonal (-1 x 0.7071).
  const Neighbourhood pit{1, 3, 3, 3, 0, 3, 3, 3, 3};
  EXPECT_FLOAT_EQ(steepest_drop(pit), -0.7071f);
  // A NaN neighbour gives way to the others.
  const Neighbourhood with_nan{0, nan, 0, 0, 1, 0.5f, 0, 0, 0};
  EXPECT_EQ(steepest_drop(with_nan), 1.0f);

  const Neighbourhood block{1, 2, 4, 8, 0, 16, 32, 64, 128};
  EXPECT_EQ(orthogonal_sum(block), 90.0f);  // 8 + 2 + 64 + 16
  EXPECT_EQ(diagonal_sum(block), 165.0f);   // 1 + 4 + 32 + 128

  // A unit ramp along x: 3 x (2 + 2) + 10 x 2 = 32; along y the same.
  const Neighbourhood ramp_x{0, 1, 2, 0, 1, 2, 0, 1, 2};
  const sycl::vec<float, 2> gx = scharr_sums(ramp_x);
  EXPECT_EQ(gx[0], 32.0f);
  EXPECT_EQ(gx[1], 0.0f);
  const Neighbourhood ramp_y{0, 0, 0, 1, 1, 1, 2, 2, 2};
  const sycl::vec<float, 2> gy = scharr_sums(ramp_y);
  EXPECT_EQ(gy[0], 0.0f);
  EXPECT_EQ(gy[1], 32.0f);

  // The corner grouping shows in the last bits: 2^24 + 1 rounds to 2^24, so
  // with UL = DR = 2^24 and DL = 1 the paired sides give (0 + 2^24) -
  // (2^24 + 1) = 0 and the terms from the left ((0 + 2^24) - 2^24) - 1 = -1,
  // three times that in gx.
  const Neighbourhood rounding{16777216.0f, 0, 0, 0, 0, 0, 1, 0, 16777216.0f};
  EXPECT_EQ(scharr_sums(rounding)[0], 0.0f);
  EXPECT_EQ(scharr_sums<ScharrCorners::paired>(rounding)[0], 0.0f);
  EXPECT_EQ(scharr_sums<ScharrCorners::left_to_right>(rounding)[0], -3.0f);
  EXPECT_EQ(scharr_sums<ScharrCorners::left_to_right>(rounding)[1], 0.0f);
}

// Every cell once: the interior in its own launch (a cell with all eight
// neighbours inside), the ring in the other, down to fields with no interior.
TEST(Neighbourhood, InteriorAndBorderLaunchesCoverEveryCellOnce) {
  sycl::queue queue(sycl::cpu_selector_v);
  const sycl::range<2> sizes[] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {2, 5}, {3, 3}, {3, 7}, {7, 4}, {9, 23}};
  for (const sycl::range<2>& size : sizes) {
    const std::size_t rows = size[0], cols = size[1];
    std::vector<int> visits(rows * cols, 0);
    {
      sycl::buffer<int, 1> marks{visits.data(), sycl::range<1>(visits.size())};
      for_interior_and_border(queue, size, [&](sycl::handler& h) {
        sycl::accessor m{marks, h, sycl::read_write};
        return [=](std::size_t y, std::size_t x, auto interior) {
          // Interior visits count 1, border ones 100, so a cell seen twice
          // or on the wrong side shows.
          m[y * cols + x] += decltype(interior)::value ? 1 : 100;
        };
      });
    }
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < cols; ++x) {
        const bool inside = y > 0 && x > 0 && y + 1 < rows && x + 1 < cols;
        EXPECT_EQ(visits[y * cols + x], inside ? 1 : 100) << rows << "x" << cols << " cell " << y << ", " << x;
      }
    }
  }
}

TEST(Mt19937Shuffle, FollowsTheGeneratorsFirstOutputs) {
  // The generator seeded with 5489 starts 3499211612, 581869302: for i = 1,
  // 3499211612 mod 2 = 0 exchanges 0 and 1; for i = 2, 581869302 mod 3 = 0
  // exchanges 2 and 0.
  std::array<int, 3> items{10, 20, 30};
  mt19937_shuffle(std::span<int>(items), 5489u);
  EXPECT_EQ(items, (std::array<int, 3>{30, 10, 20}));

  // Nothing to draw for fewer than two elements.
  std::array<int, 1> single{4};
  mt19937_shuffle(std::span<int>(single), 1u);
  EXPECT_EQ(single[0], 4);
}

}  // namespace
