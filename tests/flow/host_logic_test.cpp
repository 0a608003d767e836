// The host side both tracing nodes share: shuffles, the batch schedule, the
// step budgets, the pyramid's level count, seeding and the colour node's
// derived values. Expected values were worked out apart from the engine (a
// separate MT19937 and float32 arithmetic written from the stated rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "device/build_variant.hpp"
#include "device/mt19937_shuffle.hpp"
#include "flow/color_transport.hpp"
#include "flow/flow_common.hpp"
#include "flow_test_support.hpp"

namespace {

// Position i of the result holds the original index that the shuffle moved there, so the vector is
// itself the permutation and can be compared directly.
std::vector<int> shuffled_indices(int n, std::uint32_t seed) {
  std::vector<int> items(static_cast<std::size_t>(n));
  std::iota(items.begin(), items.end(), 0);
  mt19937_shuffle(std::span<int>(items), seed);
  return items;
}

// Folds one whole 32-bit word per step rather than one byte, so a bytewise FNV-1a of the same data
// gives another hash. The unsigned product wraps modulo 2^32, and the result depends on the order
// of the words.
std::uint32_t fnv1a(const std::vector<int>& words) {
  std::uint32_t h = 2166136261u;
  for (int w : words) h = (h ^ static_cast<std::uint32_t>(w)) * 16777619u;
  return h;
}

TEST(Shuffle, GoldenPermutationsOfSmallLists) {
  const struct {
    std::uint32_t seed;
    std::vector<int> expected;
  } cases[] = {
      {0, {0}},
      {0, {1, 0}},
      {0, {17, 27, 30, 7, 24, 11, 15, 16, 13, 31, 5, 18, 3, 10, 26, 1,
           9,  4,  12, 0, 14, 22, 25, 23, 28, 6, 19, 8, 2,  20, 21, 29}},
      {14, {0}},
      {14, {0, 1}},
      {14, {24, 1, 9, 5, 13, 23, 18, 12, 22, 28, 15, 19, 0, 11, 27, 17,
            6,  29, 7, 10, 8, 20, 16, 2, 31, 3, 14, 4, 21, 26, 30, 25}},
  };
  // The list length comes from the expected vector, so a new row needs only its seed and its
  // permutation.
  for (const auto& c : cases) {
    EXPECT_EQ(shuffled_indices(static_cast<int>(c.expected.size()), c.seed), c.expected)
        << "seed " << c.seed << ", n " << c.expected.size();
  }
}

TEST(Shuffle, GoldenPermutationsOfAThousand) {
  const struct {
    std::uint32_t seed;
    std::vector<int> first, last;
    std::uint32_t hash;  // FNV-1a over the whole permutation
  } cases[] = {
      {0,
       {75, 633, 532, 181, 809, 353, 331, 898, 912, 77, 382, 840},
       {801, 449, 406, 959, 468, 248, 656, 957, 144, 738, 357, 32},
       0x6c1b6be9u},
      {14,
       {58, 86, 846, 468, 991, 517, 394, 372, 916, 28, 15, 338},
       {888, 49, 307, 999, 680, 943, 975, 907, 602, 227, 655, 480},
       0xb35ac847u},
  };
  // The twelve values at each end make a mismatch readable; the hash covers the 976 between them.
  for (const auto& c : cases) {
    const std::vector<int> p = shuffled_indices(1000, c.seed);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 12), c.first) << "seed " << c.seed;
    EXPECT_EQ(std::vector<int>(p.end() - 12, p.end()), c.last) << "seed " << c.seed;
    EXPECT_EQ(fnv1a(p), c.hash) << "seed " << c.seed;
  }
}

TEST(DirectionTable, UnitVectorsInTheOrderOfSeedPlus14) {
  // Seed 0 shuffles with 14: entry 0 is the direction at 24 x pi/16.
  const std::vector<sycl::float2> table = flow::direction_table(0);
  ASSERT_EQ(table.size(), 32u);
  // 0.19634955 is pi/16 as a float. Shuffling 32 indices with seed 14 puts 24 first, as in the
  // golden list above. The comparisons below are exact, so the angle must be formed as the same
  // float product, index times step.
  const float theta = 24.0f * 0.19634955f;
  EXPECT_EQ(table[0].x(), std::cos(theta));
  EXPECT_EQ(table[0].y(), std::sin(theta));
  // The same golden list has 1 in second place, so entry 1 lies a single step from angle zero.
  EXPECT_EQ(table[1].x(), std::cos(0.19634955f));
  // Seed 2^32 - 14 wraps to the shuffle seed 0: entry 0 is then k = 17.
  const std::vector<sycl::float2> wrapped = flow::direction_table(0xFFFFFFF2u);
  EXPECT_EQ(wrapped[0].x(), std::cos(17.0f * 0.19634955f));
}

// Width 1024, length 1 (long traces 1026 steps, short 16), 1024^2 cells.
TEST(BatchSchedule, SplitsAndNormalisations) {
  const flow::TraceBudget budget = flow::trace_budget(1024, 1.0f);
  const std::uint64_t cells = 1024u * 1024u;
  struct Expected {
    std::uint32_t start, short_count, long_count;
    float norm;
  };
  // Each row pins the first and last batch. For 1000 particles, 31 batches of 1 short and 31 long
  // walks reach 992, and the last takes the remaining 8. For 262145 the first batch holds 8193, so
  // the last starts at 31 x 8193 = 253983 and keeps 8162.
  const struct {
    std::uint32_t n;
    std::size_t batches;
    Expected first, last;
  } cases[] = {
      {1, 1, {0, 1, 0, 48.85933303833008f}, {0, 1, 0, 48.85933303833008f}},
      {31, 31, {0, 1, 0, 49.326820373535156f}, {30, 1, 0, 49.326820373535156f}},
      {33, 17, {0, 1, 1, 1.5078741312026978f}, {32, 0, 1, 0.7697151899337769f}},
      {100, 25, {0, 1, 3, 1.018334984779358f}, {96, 1, 3, 1.018334984779358f}},
      {1000, 32, {0, 1, 31, 0.7930490970611572f}, {992, 0, 8, 0.7688990831375122f}},
      {262144, 32, {0, 0, 8192, 0.5972222089767456f}, {253952, 0, 8192, 0.5972222089767456f}},
      {262145, 32, {0, 1, 8192, 0.5972917079925537f}, {253983, 0, 8162, 0.5972216129302979f}},
      {1000000, 32, {0, 23058, 8192, 0.4104928970336914f}, {968750, 23058, 8192, 0.4104928970336914f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n = " << c.n);
    const std::vector<flow::Batch> batches = flow::batch_schedule(c.n, cells, budget);
    ASSERT_EQ(batches.size(), c.batches);
    for (const auto& [got, want] : {std::pair{batches.front(), c.first}, std::pair{batches.back(), c.last}}) {
      EXPECT_EQ(got.start, want.start);
      EXPECT_EQ(got.short_count, want.short_count);
      EXPECT_EQ(got.long_count, want.long_count);
      // Compared exactly, so even a reordering of the float arithmetic behind the norm can fail
      // here.
      EXPECT_EQ(got.norm, want.norm);
    }
    // Every particle is in exactly one batch, in order.
    std::uint32_t next = 0;
    for (const flow::Batch& b : batches) {
      // A gap or an overlap between neighbouring batches shows up as a start that differs from the
      // running total, including in the middle batches that the table does not list.
      EXPECT_EQ(b.start, next);
      next += b.short_count + b.long_count;
    }
    EXPECT_EQ(next, c.n);
  }
}

// No particles give an empty list rather than one batch with zero counts, so front() and back()
// may be used on a schedule only when n is above 0.
TEST(BatchSchedule, NoParticlesNoBatch) {
  EXPECT_TRUE(flow::batch_schedule(0, 16, flow::trace_budget(4, 1.0f)).empty());
}

TEST(TraceBudget, LongAndShortSteps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The long budget is width x length + 2, with the product held at 0 or above; the short one is
  // the smaller of that and 16. 100 x 0.055 + 2 gives 7.5 for both, and 7 as the integer limit. At
  // 2^24 adding 1 to a float no longer changes it, so a larger limit could never be reached by
  // counting.
  const struct {
    std::int32_t width;
    float length;
    float long_steps, short_steps;
    std::uint32_t max_steps;
  } cases[] = {
      {1024, 1.0f, 1026.0f, 16.0f, 1026u},
      {512, 0.0f, 2.0f, 2.0f, 2u},          // length 0: Ls = Ss = 2
      {100, 0.05f, 7.0f, 7.0f, 7u},         // below 16: the short budget follows
      {100, 0.055f, 7.5f, 7.5f, 7u},        // truncated for the integer limit
      {512, -1.0f, 2.0f, 2.0f, 2u},         // a negative product counts as 0
      {512, -0.00390625f, 2.0f, 2.0f, 2u},  // width x length + 2 = 0: no zero divisor
      {512, nan, 2.0f, 2.0f, 2u},
      {1 << 30, 1e9f, 16777216.0f, 16.0f, 16777216u},  // float counters stop at 2^24
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", length " << c.length);
    const flow::TraceBudget b = flow::trace_budget(c.width, c.length);
    EXPECT_EQ(b.long_steps, c.long_steps);
    EXPECT_EQ(b.short_steps, c.short_steps);
    EXPECT_EQ(b.long_max_steps, c.max_steps);
  }
}

TEST(TraceBudget, NormalisationStaysFiniteForEveryLength) {
  // The negative lengths and zero end at the floor of 2 steps, 1e-30 vanishes when 2 is added, and
  // 1e30 runs into the upper cap.
  for (float length : {-1e30f, -1.0f, -0.00390625f, 0.0f, 1e-30f, 1e30f}) {
    for (const flow::Batch& b : flow::batch_schedule(100, 512 * 512, flow::trace_budget(512, length))) {
      EXPECT_TRUE(std::isfinite(b.norm) && b.norm > 0.0f) << "length " << length;
    }
  }
}

// One level up to width 511, then one more for each doubling. The largest int expects 24, the
// count for 2^31, which is what it rounds to as a float; a purely integer logarithm would give 23.
TEST(PitFillingLevels, CountFollowsTheWidth) {
  const struct {
    std::int32_t width;
    int levels;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {255, 1}, {256, 1}, {511, 1}, {512, 2}, {1023, 2},
               {1024, 3}, {2047, 3}, {2048, 4}, {4096, 5}, {2147483647, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(flow::pit_filling_level_count(c.width), c.levels) << "width " << c.width;
  }
}

class Seeding : public ::testing::Test {
 protected:
  // An empty map becomes a 1 x 1 buffer, which stands for no map. The map is taken by value so
  // that its storage outlives the buffer built over it, and the range is rows first, hence height
  // before width.
  std::vector<sycl::float2> seed(std::vector<float> map, int width, int height, std::uint32_t s) {
    const sycl::range<2> size(height, width);
    flow::FloatBuffer buffer = map.empty() ? flow::FloatBuffer(sycl::range<2>(1, 1))
                                           : flow::FloatBuffer(map.data(), size);
    return flow::seed_particles(buffer, size, s);
  }
};

TEST_F(Seeding, EveryCellWithoutAMapTwoDrawsEach) {
  const std::vector<sycl::float2> p = seed({}, 2, 1, 1);
  ASSERT_EQ(p.size(), 2u);
  // First draw the row, second the column: s1 = xs(1), s2 = xs(s1), ...
  EXPECT_EQ(p[0].y(), 0.3827211260795593f);
  EXPECT_EQ(p[0].x(), 0.4281613230705261f);
  // The second cell goes on with the third and fourth draws instead of reseeding. Its x is column
  // 1 plus an offset of 0.284.
  EXPECT_EQ(p[1].y(), 0.6950810551643372f);
  EXPECT_EQ(p[1].x(), 1.2842192649841309f);
}

TEST_F(Seeding, SeedZeroStartsFromTheReplacement) {
  const std::vector<sycl::float2> p = seed({}, 1, 1, 0);
  ASSERT_EQ(p.size(), 1u);
  // The row offset differs from the 0.383 that seed 1 gives above, so the replacement for 0 is not
  // simply 1.
  EXPECT_EQ(p[0].y(), 0.7310147285461426f);
  EXPECT_EQ(p[0].x(), 0.6117156744003296f);
}

TEST_F(Seeding, MapDrawSpentOnEveryCell) {
  // Draws 0.474, 0.863, 0.121 against 0.5: the middle cell is skipped, yet
  // its draw moves the stream on.
  const std::vector<sycl::float2> p = seed({0.5f, 0.5f, 0.5f}, 3, 1, 7);
  // Accepted cells take three draws (map, row, column) and the refused one takes one, seven in
  // all. The second particle's x of 2.657 shows that it belongs to column 2.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].x(), 0.8711912631988525f);
  EXPECT_EQ(p[0].y(), 0.5666288137435913f);
  EXPECT_EQ(p[1].x(), 2.6575992107391357f);
  EXPECT_EQ(p[1].y(), 0.19434913992881775f);
}

TEST_F(Seeding, MapValuesDecideAcceptance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int w = 64, h = 64;
  // NaN makes any ordered comparison false, so whether such a cell is seeded depends on which way
  // round the build's test is written. VANTOR_HIP_BUILD is used as a value here and must be
  // defined in both builds.
  const struct {
    const char* name;
    float value;
    std::size_t expected;
  } cases[] = {{"one", 1.0f, 64u * 64u}, {"above one", 7.0f, 64u * 64u}, {"zero", 0.0f, 0u},
               {"negative", -1.0f, 0u},
               // The HIP build seeds a NaN cell, the oneAPI build skips it.
               {"NaN", nan, VANTOR_HIP_BUILD ? 64u * 64u : 0u}};
  for (const auto& c : cases) {
    EXPECT_EQ(seed(std::vector<float>(w * h, c.value), w, h, 3).size(), c.expected) << c.name;
  }
  const std::size_t half = seed(std::vector<float>(w * h, 0.5f), w, h, 3).size();
  // The product is formed before the integer division, giving bounds of 1638 and 2457 around the
  // expected 2048; 4 / 10 on its own would be 0.
  EXPECT_GT(half, 64u * 64u * 4 / 10);
  EXPECT_LT(half, 64u * 64u * 6 / 10);
}

TEST_F(Seeding, ParticlesStayInsideTheMiddleOfTheirCell) {
  const int w = 40, h = 30;
  const std::vector<sycl::float2> p = seed({}, w, h, 99);
  ASSERT_EQ(p.size(), static_cast<std::size_t>(w * h));
  for (int i = 0; i < w * h; ++i) {
    // Without a map particle i belongs to cell i in row-major order, so the remainder is its
    // column and the integer quotient its row.
    const float c = static_cast<float>(i % w), r = static_cast<float>(i / w);
    ASSERT_GE(p[i].x(), c + 0.1f);
    ASSERT_LE(p[i].x(), c + 0.9f);
    ASSERT_GE(p[i].y(), r + 0.1f);
    ASSERT_LE(p[i].y(), r + 0.9f);
  }
}

TEST_F(Seeding, OneCellFieldIgnoresItsMap) {
  // A map value of 0 refuses the cells of a larger field, but a 1 x 1 map cannot be told from the
  // placeholder for no map, so the cell is seeded.
  EXPECT_EQ(seed({0.0f}, 1, 1, 5).size(), 1u);
}

// Each batch part is walked as a permutation of its own walks, each with the
// start and index it had in the shuffled list, its start cells in row-major
// order: the same walks, so the same visit counts.
TEST_F(Seeding, SortedWalksKeepTheirBatchPartStartAndSeedIndex) {
  const struct {
    const char* name;
    int width, height;
    float map_value;  // 0: no map
  } cases[] = {{"every cell, short and long parts", 40, 30, 0.0f},
               {"half the cells", 64, 48, 0.5f},
               {"fewer particles than batches", 5, 4, 0.0f},
               {"one cell", 1, 1, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sycl::float2> shuffled =
        seed(c.map_value == 0.0f ? std::vector<float>{} : std::vector<float>(c.width * c.height, c.map_value),
             c.width, c.height, 11);
    // The shuffle has to come before the sort, because the batches are cut from the shuffled list.
    mt19937_shuffle(std::span<sycl::float2>(shuffled), 11);
    const sycl::range<2> size(c.height, c.width);
    const std::vector<flow::Batch> batches = flow::batch_schedule(static_cast<std::uint32_t>(shuffled.size()),
                                                                  size.size(), flow::trace_budget(c.width, 1.0f));
    std::vector<sycl::float2> sorted = shuffled;
    // Reorders the starts in place and returns, for each new position, the position that walk had
    // in the shuffled list.
    const std::vector<std::uint32_t> index = flow::sort_walks(sorted, size, batches);
    ASSERT_EQ(sorted.size(), shuffled.size());
    ASSERT_EQ(index.size(), shuffled.size());
    auto cell = [&](sycl::float2 p) {
      return static_cast<std::size_t>(p.y()) * c.width + static_cast<std::size_t>(p.x());
    };
    for (const flow::Batch& b : batches) {
      // The short walks come first in a batch, then the long ones. They run on different step
      // budgets, so sorting must not carry a walk across that boundary.
      for (const auto& [begin, end] : {std::pair{b.start, b.start + b.short_count},
                                      std::pair{b.start + b.short_count, b.start + b.short_count + b.long_count}}) {
        for (std::uint32_t w = begin; w < end; ++w) {
          ASSERT_EQ(sorted[w].x(), shuffled[index[w]].x());
          ASSERT_EQ(sorted[w].y(), shuffled[index[w]].y());
          if (w > begin) {
            // Strictly increasing, since seeding puts at most one walk in a cell; equal neighbours
            // would mean a duplicated walk.
            ASSERT_LT(cell(sorted[w - 1]), cell(sorted[w]));
          }
        }
        std::vector<std::uint32_t> part(index.begin() + begin, index.begin() + end);
        std::sort(part.begin(), part.end());
        std::vector<std::uint32_t> own(end - begin);
        std::iota(own.begin(), own.end(), begin);
        // Once sorted, the indices of a part must be its own positions: a part from 3 to 5 must
        // give 3, 4. A lost, repeated or foreign walk breaks the equality, and an empty part
        // compares two empty lists.
        ASSERT_EQ(part, own);
      }
    }
  }
}

// Starts that rounded into a neighbouring cell, or onto the field's far
// edge, as they do past 2^22 cells along a side: two in one cell, one on
// x = width, one on y = height. Each walk is still listed once, in its part.
TEST(SortWalks, SharedCellsAndStartsOnTheFarEdgesKeepEveryWalk) {
  const sycl::range<2> size(3, 4);
  const std::vector<sycl::float2> shuffled{{1.5f, 1.5f}, {0.5f, 0.5f}, {4.0f, 2.5f}, {0.7f, 0.2f}, {3.5f, 3.0f}};
  const std::vector<flow::Batch> batches{{0, 3, 2, 1.0f}};
  std::vector<sycl::float2> sorted = shuffled;
  const std::vector<std::uint32_t> index = flow::sort_walks(sorted, size, batches);
  // Walks 0 to 2 are short and start in cells 5 and 0 and on the right edge, which gives 1, 0, 2.
  // Walks 3 and 4 are long and already in order. Walks 1 and 3 share cell 0 but stay apart, each
  // in its own part.
  EXPECT_EQ(index, (std::vector<std::uint32_t>{1, 0, 2, 3, 4}));
  for (std::size_t w = 0; w < sorted.size(); ++w) {
    EXPECT_EQ(sorted[w].x(), shuffled[index[w]].x()) << w;
    EXPECT_EQ(sorted[w].y(), shuffled[index[w]].y()) << w;
  }
}

TEST(CellCount, BeyondTheParticleListAnswersVectorTooLong) {
  // 46340 squared is 2147395600, just below 2^31. The refused sizes start at exactly 2^31; 65536 x
  // 65536 would wrap to 0 in 32 bits and 2147483647 x 2 to -2, so the product needs a wider type.
  EXPECT_NO_THROW(flow::check_cell_count(46340, 46340));
  for (auto [w, h] : {std::pair{65536, 32768}, std::pair{65536, 65536}, std::pair{2147483647, 2}}) {
    try {
      flow::check_cell_count(w, h);
      // Reached only when nothing was thrown; an exception of another type leaves the test body
      // and is reported as a failure by the framework.
      ADD_FAILURE() << w << " x " << h;
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "vector too long");
    }
  }
}

TEST(PickupDistance, FromTheDistanceControl) {
  EXPECT_EQ(color_transport::pickup_distance(1.0f, 512), 1024.0f);
  EXPECT_EQ(color_transport::pickup_distance(0.0f, 512), 0.0f);
  const struct {
    float d, share;  // of the height
  } cases[] = {{0.5f, 0.0759f}, {0.9f, 0.6039f}, {0.95f, 0.7773f}};
  for (const auto& c : cases) {
    // The shares are rounded to four digits, an error of up to 0.05 at height 1000, hence the
    // tolerance of 0.1.
    EXPECT_NEAR(color_transport::pickup_distance(c.d, 1000), 1000.0f * c.share, 0.1f) << c.d;
  }
}

TEST(OwnColourWeight, NeverNegative) {
  // The weight is 16 / (intensity + 0.1) - 14, held at 0 or above: intensity 0 gives 160 - 14 =
  // 146, and the formula crosses zero near 1.043. At -0.1 the divisor is 0 and the weight
  // infinite.
  const struct {
    float intensity, weight;
  } cases[] = {
      {0.5f, 16.0f / 0.6f - 14.0f},
      {0.0f, 146.0f},
      {1.0f, 16.0f / 1.1f - 14.0f},
      {1.05f, 0.0f},    // 16 / 1.15 - 14 < 0: the plain mean
      {100.0f, 0.0f},
      {-0.5f, 0.0f},    // below -0.1 the formula turns negative too
      {-0.1f, std::numeric_limits<float>::infinity()},  // own colour only
  };
  for (const auto& c : cases) {
    // Exact equality also accepts the infinite case; a tolerance check would subtract two
    // infinities and get NaN.
    EXPECT_EQ(color_transport::own_colour_weight(c.intensity), c.weight) << c.intensity;
  }
}

}  // namespace
