// Erosion pyramid levels: clearing, the detail band and reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "erosion_harness.hpp"

namespace {

using namespace erosion_test;

// The seed fixes the engine's sequence, but the standard leaves the distribution's algorithm to
// the library, so values may differ between toolchains. Tests may rely on the range, which
// includes negative heights, not on particular numbers.
std::vector<float> random_field(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-3.0f, 7.0f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

TEST(ErosionLevels, InitClearsWhateverTheHostPassed) {
  pe::Parameters p = erosion_defaults(6, 4);
  std::vector<float> junk(24, 7.0f);
  // This harness lends its queue, callbacks and unit to the second node, so it has to outlive that
  // node.
  Harness h(p);
  // The harness passes zeroed outputs; build a second node over junk.
  std::vector<float> heights(24, 1.0f), flow = junk, sediment = junk, eroded = junk;
  {
    const NodeCall call{h.queue, h.callbacks, h.unit};
    // The null pointer after the heights means no seed probability, which is why the masks below
    // are 1 x 1 placeholders rather than 4 x 6 maps.
    pe::ParallelErosion node(call, p, heights.data(), nullptr, flow.data(), sediment.data(),
                             eroded.data());
    EXPECT_FALSE(node.finest_level.has_seed_probability());
    EXPECT_EQ(node.finest_level.mask_a.get_range(), sycl::range<2>(1, 1));
    for (float v : read_back(node.finest_level.flow_map)) EXPECT_EQ(v, 0.0f);
    for (const pe::CellPass& v : read_back(node.finest_level.changes)) {
      EXPECT_EQ(v.change, 0u);
      EXPECT_EQ(v.visits, 0u);
    }
  }
  // The host vectors are read only after the node's scope has closed, so the junk must be gone
  // from the caller's memory as well as from the level's buffers.
  for (float v : flow) EXPECT_EQ(v, 0.0f);
  for (float v : sediment) EXPECT_EQ(v, 0.0f);
  for (float v : eroded) EXPECT_EQ(v, 0.0f);
  // Heights are input: clearing the three outputs must leave them alone.
  for (float v : heights) EXPECT_EQ(v, 1.0f);
}

TEST(ErosionLevels, CoarserLevelsHalveAndCarryTheSeedProbability) {
  pe::Parameters p = erosion_defaults(513, 257);
  // With a constant field, averaging cells leaves 0.5 everywhere, so the check on the coarse
  // values needs no knowledge of the filter.
  std::vector<float> probability(513 * 257, 0.5f);
  Harness h(p, probability.data());
  pe::LaplacianLevel& top = h.node->finest_level;
  EXPECT_TRUE(top.has_seed_probability());
  EXPECT_TRUE(top.has_masks());
  pe::LaplacianLevel coarse(top.queue, &top);
  // Ranges are (rows, columns) and halving rounds down: 257 / 2 = 128 rows and 513 / 2 = 256
  // columns.
  EXPECT_EQ(coarse.size, sycl::range<2>(128, 256));
  EXPECT_EQ(coarse.parent, &top);
  EXPECT_EQ(coarse.seed_probability.get_range(), sycl::range<2>(128, 256));
  EXPECT_TRUE(coarse.has_masks());
  for (float v : read_back(coarse.seed_probability)) EXPECT_FLOAT_EQ(v, 0.5f);
  for (float v : read_back(coarse.mask_b)) EXPECT_EQ(v, 0.0f);
}

TEST(ErosionLevels, OneCellFieldIgnoresItsSeedProbability) {
  const float probability = 1.0f;
  // A probability is supplied here, so the checks show it being dropped for the field's size, not
  // for being absent.
  Harness h(erosion_defaults(1, 1), &probability);
  EXPECT_FALSE(h.node->finest_level.has_seed_probability());
  EXPECT_TRUE(h.node->erode());
  EXPECT_FALSE(h.node->context.use_seed_probability);
  EXPECT_EQ(h.node->context.level_count, 1);
}

TEST(ErosionLevels, WithoutSeedProbabilityThePlaceholderPassesDown) {
  Harness h(erosion_defaults(8, 8));
  pe::LaplacianLevel& top = h.node->finest_level;
  pe::LaplacianLevel coarse(top.queue, &top);
  EXPECT_FALSE(coarse.has_seed_probability());
  EXPECT_EQ(coarse.mask_a.get_range(), sycl::range<2>(1, 1));
  {
    // This accessor must be gone before the next one is created. Both refer to one buffer, and a
    // second host accessor would wait for the first, which this same thread holds.
    sycl::host_accessor a{top.seed_probability, sycl::write_only};
    a[sycl::id<2>(0, 0)] = 0.25f;
  }
  sycl::host_accessor b{coarse.seed_probability, sycl::read_only};
  EXPECT_EQ(b[sycl::id<2>(0, 0)], 0.25f);  // the same buffer
}

TEST(ErosionLevels, UnchangedCoarseLevelGivesBackTheFinerHeights) {
  struct Size {
    int width, height;
  };
  // The sizes cover odd and even sides, a mix of shapes, and 2 x 2, which halves to a single cell.
  for (const Size s : {Size{7, 5}, Size{8, 8}, Size{9, 3}, Size{2, 2}}) {
    pe::Parameters p = erosion_defaults(s.width, s.height);
    Harness h(p);
    const std::vector<float> original = random_field(std::size_t(s.width) * s.height, 3u);
    pe::LaplacianLevel& top = h.node->finest_level;
    // The heights must be in place before the coarse level is built, because its construction
    // derives the coarse heights and the detail band from them.
    fill(top.heights, original);
    {
      pe::LaplacianLevel coarse(top.queue, &top);
      coarse.reconstruct_previous_level(p, 0);
    }
    const std::vector<float> rebuilt = read_back(top.heights);
    for (std::size_t i = 0; i < original.size(); ++i) {
      // The tolerance allows for float rounding when detail is split off and added back.
      EXPECT_NEAR(rebuilt[i], original[i], 1e-5f) << s.width << "x" << s.height << " cell " << i;
    }
    for (float v : read_back(top.sediment)) EXPECT_EQ(v, 0.0f);
    // Only the sign is checked: a cell with negative detail gains eroded depth even from a coarse
    // value of 0, as 0 - (-0.5) = 0.5.
    for (float v : read_back(top.eroded)) EXPECT_GE(v, 0.0f);
  }
}

TEST(ErosionLevels, ReconstructionCases) {
  // Constant coarse images (height 10, sediment s, eroded e) and a constant
  // detail d, so each case is worked out by hand. k = 2 / (2 columns * 1) = 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float vertical_scale, s, d, e;
    float height, sediment, eroded;
  };
  // Detail 3 over deposit 1 leaves 2 exposed, scaled by k / e held between 0.1 and 1: e = 4 gives
  // 10 + 2 * 0.25 = 10.5, e = 100 gives 10 + 2 * 0.1 = 10.2, and e = 0 gives 12. Eroded becomes e
  // - d, but not below 0, so 100 - 3 = 97.
  const Case cases[] = {
      {"no deposit: h + d", 1.0f, 0.0f, 0.5f, 0.0f, 10.5f, 0.0f, 0.0f},
      {"negative deposit kept", 1.0f, -0.2f, 0.5f, 1.0f, 10.5f, -0.2f, 0.5f},
      {"thin deposit buries nothing", 1.0f, 1.0f, 0.5f, 0.0f, 10.5f, 0.5f, 0.0f},
      {"thick deposit pulls the height down", 1.0f, 10.0f, 0.5f, 0.0f, 9.975f, 10.025f, 0.0f},
      {"negative detail buried", 1.0f, 1.0f, -0.5f, 0.2f, 10.0f, 1.0f, 0.7f},
      {"detail above deposit, e = 0", 1.0f, 1.0f, 3.0f, 0.0f, 12.0f, 0.0f, 0.0f},
      {"detail above deposit, k / e", 1.0f, 1.0f, 3.0f, 4.0f, 10.5f, 0.0f, 1.0f},
      {"detail above deposit, floor 0.1", 1.0f, 1.0f, 3.0f, 100.0f, 10.2f, 0.0f, 97.0f},
      {"detail equal to deposit", 1.0f, 1.0f, 1.0f, 0.0f, 10.0f, 0.0f, 0.0f},
      {"infinite cell size: factor 1", 0.0f, 10.0f, 0.5f, 0.0f, 10.5f, 9.5f, 0.0f},
      {"infinite cell size: scale 1", 0.0f, 1.0f, 3.0f, 4.0f, 12.0f, 0.0f, 1.0f},
      {"NaN deposit", 1.0f, nan, 0.5f, 0.0f, 10.5f, nan, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pe::Parameters p = erosion_defaults(4, 4);
    p.horizontal_size = 2.0f;
    // A scale of 0 makes k = 2 / (2 * 0) infinite, which the last cases but one use to reach the
    // upper limits.
    p.vertical_scale = c.vertical_scale;
    Harness h(p);
    pe::LaplacianLevel& top = h.node->finest_level;
    pe::LaplacianLevel coarse(top.queue, &top);
    // These fills come after construction, which would otherwise overwrite them. The coarse level
    // has 2 x 2 cells; the detail belongs to the finer level and has 16.
    fill(coarse.heights, std::vector<float>(4, 10.0f));
    fill(coarse.sediment, std::vector<float>(4, c.s));
    fill(coarse.eroded, std::vector<float>(4, c.e));
    fill(top.detail, std::vector<float>(16, c.d));
    coarse.reconstruct_previous_level(p, 0);
    const auto heights = read_back(top.heights);
    const auto sediment = read_back(top.sediment);
    const auto eroded = read_back(top.eroded);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(heights[i], c.height, 1e-5f);
      // NaN compares unequal to everything, so a tolerance check would fail even on the right
      // result. The height must stay finite in this case.
      if (std::isnan(c.sediment)) {
        EXPECT_TRUE(std::isnan(sediment[i]));
      } else {
        EXPECT_NEAR(sediment[i], c.sediment, 1e-5f);
      }
      EXPECT_NEAR(eroded[i], c.eroded, 1e-5f);
    }
  }
}

}  // namespace

namespace {

TEST(ErosionFinalPass, ScalesVisitCountsIntoTheUnitRange) {
  const std::vector<float> visits = {0.0f, 1.0f, 500.0f, 999.0f, 1000.0f, 1e6f, -20.0f, 3.0f};
  // Counts are divided by 1000 and limited above only: 1e6 becomes 1, while -20 stays negative at
  // -0.02.
  const std::vector<float> expected = {0.0f, 0.001f, 0.5f, 0.999f, 1.0f, 1.0f, -0.02f, 0.003f};
  Harness h(erosion_defaults(4, 2));
  fill(h.node->finest_level.flow_map, visits);
  h.node->scale_flow_map();
  const std::vector<float> scaled = read_back(h.node->finest_level.flow_map);
  for (std::size_t i = 0; i < visits.size(); ++i) {
    EXPECT_FLOAT_EQ(scaled[i], expected[i]) << visits[i];
  }
  // The float comparison above accepts a few units of rounding, so a value just over 1 could pass
  // it; these two demand exactly 1.
  EXPECT_EQ(scaled[4], 1.0f);
  EXPECT_EQ(scaled[5], 1.0f);
}

}  // namespace

namespace {

// 64 x 4 with feature_size = horizontal_size: a = log2(64 x 0.3379 x 0.5)
// = 3.43, four levels planned. A level's size is its parent's halved, so the
// fourth (0 x 8) is left out; the three built keep run indices 1 to 3 and the
// argument's fraction 0.43 rather than becoming a whole three-level pyramid.
TEST(ErosionLevels, LevelsLeftOutByTheSizeKeepTheOthersSchedule) {
  pe::Parameters p = erosion_defaults(64, 4);
  p.feature_size = p.horizontal_size;
  p.duration = 2.0f;
  Harness h(p);
  ASSERT_TRUE(h.node->erode());
  const pe::Context& c = h.node->context;
  // The fraction check below subtracts 3, which is right only while the argument lies between 3
  // and 4.
  ASSERT_GT(c.level_argument, 3.0f);
  ASSERT_LT(c.level_argument, 4.0f);
  EXPECT_EQ(c.level_count, 4);
  EXPECT_EQ(c.fraction, c.level_argument - 3.0f);
  const auto n = [&](int i) { return pe::level_iterations(i, c.fraction, p.duration); };
  // Cells times iterations per built level: 1 x 16, 2 x 32 and 4 x 64. Index 0 belongs to the
  // level left out and adds nothing.
  EXPECT_EQ(h.node->total, 16.0 * n(1) + 64.0 * n(2) + 256.0 * n(3));
  EXPECT_EQ(h.node->done, h.node->total);
}

}  // namespace
