// Host-side formulas of the erosion node: level schedule, level factors,
// particle count, soft limit, fixed point, index clamping and the direction
// table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "parallel_erosion/parallel_erosion.hpp"
#include "support/suite_device.hpp"

namespace pe = parallel_erosion;

TEST(ErosionSchedule, IterationCountsOfTheFalloff) {
  struct Case {
    int run_index;
    float fraction;
    int expected;
  };
  // With a budget of 100 the fraction scales the first run, 0.25 giving 25. Full runs keep the
  // whole budget up to index 2, then fall off and nearly halve at each later step: 39, 21, 11, 6,
  // 3.
  const Case cases[] = {
      {0, 0.25f, 25}, {0, 1.0f, 100}, {1, 1.0f, 100}, {2, 1.0f, 100}, {3, 1.0f, 95},
      {4, 1.0f, 66},  {5, 1.0f, 39},  {6, 1.0f, 21},  {7, 1.0f, 11},  {8, 1.0f, 6},
      {9, 1.0f, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pe::level_iterations(c.run_index, c.fraction, 100.0f), c.expected)
        << "run index " << c.run_index << " fraction " << c.fraction;
  }
}

TEST(ErosionSchedule, DegenerateBudgets) {
  EXPECT_EQ(pe::level_iterations(3, 1.0f, 0.0f), 0);
  // Only the sign is pinned: a caller must treat any count of 0 or less as no iterations.
  EXPECT_LE(pe::level_iterations(0, 1.0f, -5.0f), 0);
  // Converting a NaN to int is undefined in C++, so it has to be caught before the conversion.
  EXPECT_EQ(pe::level_iterations(0, 1.0f, std::numeric_limits<float>::quiet_NaN()), 0);
  // An absurd budget saturates instead of overflowing the conversion.
  EXPECT_EQ(pe::level_iterations(0, 1.0f, 1e30f), std::numeric_limits<int>::max());
}

TEST(ErosionSchedule, LevelFactorsAtTheOnsetAreExact) {
  // t = 0 for every factor: the exponentials are exactly 1.
  for (const float fraction : {0.25f, 0.5f, 1.0f}) {
    // Compared with EXPECT_EQ, since multiplying by exactly 1 leaves 0.7f and 0.3f unchanged; the
    // fraction must not matter here.
    const pe::LevelFactors f = pe::level_factors(0, fraction, 0.7f, 0.3f, 100.0f);
    EXPECT_EQ(f.strength, 0.7f);
    EXPECT_EQ(f.shaping, 0.3f);
    EXPECT_EQ(f.spread, 1.0f);
  }
  // Strength holds on the two coarsest levels; shaping to its onset.
  EXPECT_EQ(pe::level_factors(1, 1.0f, 2.0f, 1.0f, 100.0f).strength, 2.0f);
  // A shaping level of 100 lies beyond run index 9, so shaping has not begun to fall.
  EXPECT_EQ(pe::level_factors(9, 1.0f, 2.0f, 1.0f, 100.0f).shaping, 1.0f);
}

TEST(ErosionSchedule, LevelFactorsFollowTheirRamps) {
  // The integral of 1 - exp(-k t): it starts at 0 with slope 0, then approaches t - 1/k, so a
  // factor bends away from 1 without a kink. For example ramp(2, 1.2) = 2 + (0.0907 - 1) / 1.2 =
  // 1.2423.
  auto ramp = [](double t, double k) { return t + (std::exp(-k * t) - 1.0) / k; };
  struct Case {
    int run_index;
    float shaping_level;
  };
  for (const Case c : {Case{3, 1.0f}, Case{5, 2.0f}, Case{7, 0.0f}}) {
    const pe::LevelFactors f = pe::level_factors(c.run_index, 1.0f, 1.0f, 1.0f, c.shaping_level);
    const double i = c.run_index;
    // The ramp starts at index 1: index 3 gives t = 2 and a strength of (5/3)^-1.2423, about
    // 0.530.
    EXPECT_NEAR(f.strength, std::pow(5.0 / 3.0, -ramp(i - 1.0, 1.2)), 2e-6);
    // Clamped at 0, so shaping stays 1 until its level is reached. Index 3 with level 1 gives t =
    // 2, a ramp of 1.9 and 2.5^-1.9, about 0.175.
    EXPECT_NEAR(f.shaping, std::pow(2.5, -ramp(std::max(0.0, i - c.shaping_level), 10.0)), 2e-6);
    // The spread grows to nearly 2^i, about 119 at index 7, so the allowed error grows with it.
    EXPECT_NEAR(f.spread, std::pow(2.0, ramp(i, 10.0)), 2e-5 * std::pow(2.0, i));
  }
}

TEST(ErosionParticles, OneParticlePer256CellsAtLeastOne) {
  struct Case {
    std::size_t rows, cols;
    int32_t expected;
  };
  // The division truncates: 257 x 513 = 131841 cells are 515.004 times 256 and give 515. 8 x 8
  // would give 0 and is raised to 1.
  for (const Case c : {Case{16, 16, 1}, Case{8, 8, 1}, Case{64, 32, 8}, Case{1, 1, 1},
                       Case{1024, 1024, 4096}, Case{257, 513, 515}}) {
    EXPECT_EQ(pe::particle_count(sycl::range<2>(c.rows, c.cols)), c.expected)
        << c.rows << " x " << c.cols;
  }
}

TEST(ErosionParameters, SoftLimitOfTheFeatureSize) {
  struct Case {
    float feature, horizontal, expected;
  };
  // With r = feature / horizontal, the values above the knee at 0.2 follow 11/30 - (1/6) / (1 + 6
  // (r - 0.2)), times horizontal. r = 1 gives 0.3666667 - 0.1666667 / 5.8 = 0.3379310. At r = 0.2
  // this is 0.2 with slope 1, so it joins the unchanged part smoothly.
  const Case cases[] = {
      {0.1f, 1.0f, 0.1f},          // below the knee: unchanged
      {20.0f, 100.0f, 20.0f},      // exactly at the knee
      {300.0f, 1000.0f, 262.5f},   // r = 0.3: -1/6 / 1.6 + 0.3666...
      {1.0f, 1.0f, 0.33793104f},   // r = 1
      {1e30f, 1.0f, 0.36666667f},  // approaches the asymptote
  };
  for (const Case& c : cases) {
    // The result scales with the horizontal size, and so does the tolerance.
    EXPECT_NEAR(pe::soft_limit_feature_size(c.feature, c.horizontal), c.expected,
                2e-6f * c.horizontal);
  }
  // Continuous at the knee: just above 0.2 the limited value stays close.
  EXPECT_NEAR(pe::soft_limit_feature_size(0.2001f, 1.0f), 0.2001f, 1e-6f);
  EXPECT_TRUE(std::isnan(pe::soft_limit_feature_size(std::nanf(""), 1.0f)));
}

TEST(ErosionParameters, DerivedQuantities) {
  // Zero has to give a finite level; 100 is beyond the run indices tested above, so shaping does
  // not set in there.
  EXPECT_EQ(pe::shaping_level(0.0f), 100.0f);
  EXPECT_EQ(pe::shaping_level(0.25f), 2.0f);
  EXPECT_NEAR(pe::slope_of_angle(45.0f), 1.0f, 1e-6f);
  EXPECT_EQ(pe::slope_of_angle(0.0f), 0.0f);
  // 1024 / (2 * 256) = 2.
  EXPECT_EQ(pe::cell_size(1024.0f, 2.0f, 256), 2.0f);
  // A zero scale is not caught here but passes on as infinity, which callers have to expect.
  EXPECT_TRUE(std::isinf(pe::cell_size(1.0f, 0.0f, 8)));
  // a = log2(width / horizontal_size * feature_size / 2)
  EXPECT_FLOAT_EQ(pe::level_argument(1024, 1.0f, 1.0f), 9.0f);
  // 64 / 0 is infinity, and infinity times 0 is NaN, which the logarithm keeps.
  EXPECT_TRUE(std::isnan(pe::level_argument(64, 0.0f, 0.0f)));
}

TEST(ErosionFixedPoint, ConversionSaturates) {
  struct Case {
    float change;
    int32_t expected;
  };
  // One unit is 2^-23, so 1.0 becomes 8388608. 256 would be 2^31, one more than INT32_MAX, and is
  // clamped; -256 is exactly INT32_MIN. 1e-8 gives about 0.08 units and truncates to 0.
  const Case cases[] = {
      {1.0f, 8388608},
      {-0.5f, -4194304},
      {1e-8f, 0},  // truncated toward zero
      {-1e-8f, 0},
      {255.99f, static_cast<int32_t>(255.99f * 8388608.0f)},
      {256.0f, INT32_MAX},
      {-256.0f, INT32_MIN},
      {1e30f, INT32_MAX},
      {-std::numeric_limits<float>::infinity(), INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pe::to_fixed_point(c.change), c.expected) << c.change;
}

// Sampling corners and path cells of stray points must stay on the map.
TEST(ErosionIndices, ClampedIndexKeepsAnyCoordinateOnTheMap) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float coordinate;
    int offset;
    int expected;
  };
  // On a map of 4 cells the steps are truncate, add the offset, clamp to 0..3. So 3.2 + 1 gives 4
  // and then 3, and -3 + 1 gives -2 and then 0. Infinity with offset 1 must still end at 3, so the
  // addition may not overflow.
  const Case cases[] = {
      {2.7f, 0, 2},  {2.7f, 1, 3},  {0.0f, 0, 0},
      {-0.5f, 0, 0}, {-0.5f, 1, 1},  // truncated toward zero, then offset
      {-3.0f, 1, 0}, {3.2f, 1, 3},  {4.0f, 0, 3},
      {1e30f, 0, 3}, {-1e30f, 0, 0}, {inf, 1, 3}, {-inf, 0, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pe::clamped_index(c.coordinate, 4, c.offset), c.expected)
        << c.coordinate << " + " << c.offset;
  }
}

// Both halves of a cell's change saturate on their own, and the add answers
// the change it replaced (the count of 0 marks the first point in a cell).
TEST(ErosionFixedPoint, CellChangesSaturateHalfByHalf) {
  struct Case {
    pe::CellChange start, add, expected;
  };
  // Each row aims at one half: the second clamps the sum while the count goes on to 5, the fourth
  // clamps the count while the sum reaches -1. In the last the counts -1 and 1 meet at 0 with a
  // carry out of their 32 bits, which must not reach the sum.
  const Case cases[] = {
      {{5, 0}, {7, 1}, {12, 1}},
      {{INT32_MAX - 1, 3}, {5, 2}, {INT32_MAX, 5}},
      {{INT32_MIN + 1, 1}, {-5, 2}, {INT32_MIN, 3}},
      {{INT32_MAX, INT32_MAX - 1}, {INT32_MIN, 2}, {-1, INT32_MAX}},
      {{-1, 0}, {0, 1}, {-1, 1}},
      {{0, -1}, {-1, 1}, {-1, 0}},
  };
  for (const Case& c : cases) {
    uint64_t cell = pe::packed_change(c.start);
    // Changes the cell in place and returns what it held before, so both the old and the new value
    // are checked.
    const pe::CellChange replaced = pe::add_change(cell, c.add);
    const pe::CellChange now = pe::unpacked_change(cell);
    EXPECT_EQ(replaced.sum, c.start.sum);
    EXPECT_EQ(replaced.count, c.start.count);
    EXPECT_EQ(now.sum, c.expected.sum) << c.start.sum << " + " << c.add.sum;
    EXPECT_EQ(now.count, c.expected.count) << c.start.count << " + " << c.add.count;
  }
}

TEST(ErosionDirections, GoldenShuffleForFixedSeeds) {
  // Permutations worked out separately from the shuffle rule (MT19937 seeded
  // with the seed; i = 1..31 draws r in 0..i with rejection; swap when r != i).
  struct Case {
    uint32_t seed;
    // order[j] is the number of the direction that ends up in slot j: for seed 0, slot 3 holds
    // direction 7, at 7 * 2 pi / 32 = 1.374 radians.
    int order[32];
  };
  const Case cases[] = {
      {0u, {17, 27, 30, 7, 24, 11, 15, 16, 13, 31, 5, 18, 3, 10, 26, 1,
            9, 4, 12, 0, 14, 22, 25, 23, 28, 6, 19, 8, 2, 20, 21, 29}},
      {1u, {18, 28, 23, 30, 24, 8, 6, 4, 14, 26, 3, 1, 21, 15, 16, 10,
            11, 25, 31, 2, 5, 17, 22, 19, 0, 13, 27, 9, 20, 29, 7, 12}},
      {42u, {9, 27, 12, 16, 30, 8, 13, 29, 18, 14, 20, 24, 22, 1, 5, 4,
             6, 2, 3, 15, 31, 21, 10, 0, 17, 28, 7, 25, 23, 19, 26, 11}},
      {0xFFFFFFFFu, {5, 6, 0, 16, 13, 27, 28, 21, 30, 17, 19, 15, 7, 4, 26, 1,
                     8, 22, 2, 9, 14, 25, 29, 31, 10, 11, 23, 3, 12, 24, 20, 18}},
  };
  for (const Case& c : cases) {
    const std::vector<sycl::float2> table = pe::shuffled_directions(c.seed, 32);
    ASSERT_EQ(table.size(), 32u);
    for (int j = 0; j < 32; ++j) {
      // The checks below are exact, so the angle must be rounded as the table's is. 1/32 is a
      // power of two, so only the product with 6.2831855f rounds.
      const float angle = (static_cast<float>(c.order[j]) * 6.2831855f) * (1.0f / 32.0f);
      EXPECT_EQ(table[j].x(), std::cos(angle)) << "seed " << c.seed << " entry " << j;
      EXPECT_EQ(table[j].y(), std::sin(angle)) << "seed " << c.seed << " entry " << j;
    }
  }
}

TEST(ErosionDirections, SingleEntryAndRepeatability) {
  // With one entry there is nothing to swap, and the sole angle is 0.
  const auto one = pe::shuffled_directions(7u, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].x(), 1.0f);
  EXPECT_EQ(one[0].y(), 0.0f);

  const auto a = pe::shuffled_directions(12345u, 32);
  const auto b = pe::shuffled_directions(12345u, 32);
  for (int j = 0; j < 32; ++j) {
    EXPECT_EQ(a[j].x(), b[j].x());
    EXPECT_EQ(a[j].y(), b[j].y());
    EXPECT_NEAR(std::hypot(a[j].x(), a[j].y()), 1.0, 1e-6);
  }
}

TEST(ErosionDirections, DeviceTableMatchesTheHostShuffle) {
  sycl::queue queue{suite_device()};
  // Built through the queue by a static function, so no node is needed.
  auto buffer = pe::ParallelErosion::create_random_directions(42u, 32, queue);
  const auto expected = pe::shuffled_directions(42u, 32);
  // Waits for device work that still writes the buffer, so the table is complete when it is read.
  sycl::host_accessor table{buffer, sycl::read_only};
  // Asserted before the loop, which reads 32 entries. The host table for seed 42 is itself pinned
  // by the golden test above, so a mismatch here points to the copy held in the buffer.
  ASSERT_EQ(table.get_range()[0], 32u);
  for (int j = 0; j < 32; ++j) {
    EXPECT_EQ(table[j].x(), expected[j].x());
    EXPECT_EQ(table[j].y(), expected[j].y());
  }
}
