// Pit filling: one pass on hand-worked grids, the level operations and the
// pyramid driver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "flow/flow_common.hpp"
#include "flow_test_support.hpp"
#include "support/read_back.hpp"

namespace {

using flow::FloatBuffer;

constexpr float N = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Same values, NaN matching NaN.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "cell " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << "cell " << i;
    }
  }
}

struct PassCase {
  const char* name;
  int width, height;
  std::vector<float> heights;
  std::vector<float> expected;
  std::vector<float> marked;  // 1 where the pass marks; other cells keep 0.5
};

TEST(PitFillingPass, HandWorkedGrids) {
  const PassCase cases[] = {
      // Centre: lowest neighbour 1, second 2. Top middle has one lower
      // neighbour (0) and goes to the second (2). (1, 0) has two strictly
      // lower neighbours and stays.
      {"pit and channel floor", 3, 3,
       {5, 1, 6,
        2, 0, 7,
        8, 3, 9},
       {5, 2, 6,
        2, 2, 7,
        8, 3, 9},
       {0, 1, 0,
        0, 1, 0,
        0, 0, 0}},
      // Flat ground ends at its threshold (a tie counts as second): all marked.
      {"flat", 3, 2, std::vector<float>(6, 4.0f), std::vector<float>(6, 4.0f),
       std::vector<float>(6, 1.0f)},
      // Corners see 3 neighbours: (0, 0) goes to its second-lowest, 6.
      {"corner", 2, 2,
       {0, 5,
        6, 7},
       {6, 6,
        6, 7},
       {1, 1,
        0, 0}},
      // One row: the ends have a single neighbour, which is their threshold.
      {"one row", 4, 1, {3, 1, 2, 5}, {3, 3, 5, 5}, {0, 1, 1, 0}},
      {"one row, low ends", 3, 1, {0, 4, 2}, {4, 4, 4}, {1, 0, 1}},
      // NaN cells stay NaN and unmarked; NaN neighbours do not count.
      {"NaN", 3, 3,
       {N, 1, N,
        N, 0, N,
        N, N, N},
       {N, 1, N,
        N, 1, N,
        N, N, N},
       {0, 0, 0,
        0, 1, 0,
        0, 0, 0}},
      // No usable neighbour at all: nothing to fill to, the cell stays.
      {"only NaN and infinite neighbours", 3, 3,
       {N, inf, N,
        N, 2, N,
        N, N, N},
       {N, inf, N,
        N, 2, N,
        N, N, N},
       {0, 0, 0,
        0, 0, 0,
        0, 0, 0}},
  };
  flow_test::NodeHarness h;
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> heights = c.heights;
    std::vector<float> mask(heights.size(), 0.5f);
    const sycl::range<2> size(c.height, c.width);
    FloatBuffer heights_buffer(heights.data(), size);
    FloatBuffer mask_buffer(mask.data(), size);
    FloatBuffer scratch(size);
    flow::fill_pits_pass(h.queue, heights_buffer, scratch, mask_buffer);
    expect_same(read_back(scratch), c.expected);
    std::vector<float> expected_mask(c.marked.size());
    for (std::size_t i = 0; i < c.marked.size(); ++i) expected_mask[i] = c.marked[i] != 0 ? 1.0f : 0.5f;
    expect_same(read_back(mask_buffer), expected_mask);
    expect_same(read_back(heights_buffer), c.heights);  // only scratch is written
  }
}

// A top level over `fine` and its coarser level, detail stored.
struct TwoLevels {
  flow::PitFillingLevel top;
  std::unique_ptr<flow::PitFillingLevel> coarse;
  TwoLevels(FloatBuffer& fine, sycl::queue& q) : top(fine, q), coarse(top.create_subsequent_level()) {}
};

TEST(PitFillingLevel, ReconstructionBorderWeights) {
  flow_test::NodeHarness h;
  std::vector<float> fine(16, 0.0f);  // constant: detail 0
  FloatBuffer fine_buffer(fine.data(), sycl::range<2>(4, 4));
  TwoLevels levels(fine_buffer, h.queue);
  ASSERT_EQ(levels.coarse->size, sycl::range<2>(2, 2));
  fill(levels.coarse->heights, {16, 32,
                                                   64, 0});
  levels.coarse->reconstruct();
  const std::vector<float> up = read_back(fine_buffer);
  // (x, y): (0, 0) takes coarse (0, 0) whole; (1, 0) 12/16 of it and 4/16
  // of its right neighbour; (0, 1) 12/16 and 4/16 of the one below.
  EXPECT_EQ(up[0 * 4 + 0], 16.0f);
  EXPECT_EQ(up[0 * 4 + 1], 20.0f);  // (12 * 16 + 4 * 32) / 16
  EXPECT_EQ(up[1 * 4 + 0], 28.0f);  // (12 * 16 + 4 * 64) / 16
  EXPECT_EQ(up[1 * 4 + 1], 27.0f);  // (9 * 16 + 3 * 32 + 3 * 64 + 0) / 16
  EXPECT_EQ(up[2 * 4 + 2], 19.0f);  // (9 * 0 + 3 * 64 + 3 * 32 + 16) / 16
  EXPECT_EQ(up[3 * 4 + 3], 0.0f);
}

TEST(PitFillingLevel, UnchangedCoarseLevelGivesTheFieldBack) {
  flow_test::NodeHarness h;
  std::vector<float> fine = flow_test::field(8, 6, [](int x, int y) {
    return static_cast<float>((x * 7 + y * 13) % 11) - 0.25f * static_cast<float>(y);
  });
  const std::vector<float> before = fine;
  FloatBuffer fine_buffer(fine.data(), sycl::range<2>(6, 8));
  TwoLevels levels(fine_buffer, h.queue);
  levels.coarse->reconstruct();  // mask all 0: every cell gets its detail back
  const std::vector<float> after = read_back(fine_buffer);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-5f) << i;
}

// Cells whose reconstruction dropped the detail when coarse cell (row, col)
// was raised.
std::vector<bool> detail_dropped(int row, int col) {
  flow_test::NodeHarness h;
  const int w = 8, rows = 8;
  // Detail is nonzero in every cell of this field.
  std::vector<float> fine = flow_test::field(w, rows, [](int x, int y) {
    return static_cast<float>((x * x * 3 + y * 5) % 7) + 0.5f;
  });
  const std::vector<float> input = fine;
  FloatBuffer fine_buffer(fine.data(), sycl::range<2>(rows, w));
  TwoLevels levels(fine_buffer, h.queue);
  std::vector<float> mask(16, 0.0f);
  mask[static_cast<std::size_t>(row) * 4 + col] = 1.0f;
  fill(levels.coarse->fill_mask, mask);
  levels.coarse->reconstruct();
  const std::vector<float> after = read_back(fine_buffer);
  const std::vector<float> detail = read_back(levels.top.detail);
  std::vector<bool> dropped(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_NE(detail[i], 0.0f);
    // With the detail the input comes back; without it, input - detail.
    dropped[i] = std::fabs(after[i] - input[i]) > 1e-4f;
  }
  return dropped;
}

TEST(PitFillingLevel, RaisedCoarseCellDropsTheDetailOfItsBlock) {
  const struct {
    int row, col;
    int r0, r1, c0, c1;  // the block, clipped to the field
  } cases[] = {{1, 2, 1, 4, 3, 6}, {0, 0, 0, 2, 0, 2}, {3, 3, 5, 7, 5, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "raised coarse cell " << c.row << ", " << c.col);
    const std::vector<bool> dropped = detail_dropped(c.row, c.col);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const bool in_block = y >= c.r0 && y <= c.r1 && x >= c.c0 && x <= c.c1;
        EXPECT_EQ(dropped[y * 8 + x], in_block) << "cell " << x << ", " << y;
      }
    }
  }
}

// A bowl with a long sloping trench: pass k carries the fill k cells up the
// trench of the coarser level, so every pass count gives another result.
std::vector<float> trench_field(int w, int rows) {
  return flow_test::field(w, rows, [](int x, int y) {
    const float bowl = 0.001f * static_cast<float>((x - 256) * (x - 256) + (y - 256) * (y - 256));
    const bool in_trench = y >= 200 && y < 202 && x >= 40 && x < 440;
    return in_trench ? -100.0f + 0.25f * static_cast<float>(x) : 50.0f + bowl;
  });
}

std::vector<float> filled_by_hand(std::vector<float> heights, int w, int rows, int passes) {
  flow_test::NodeHarness h;
  FloatBuffer work(heights.data(), sycl::range<2>(rows, w));
  {
    TwoLevels levels(work, h.queue);
    FloatBuffer scratch(levels.coarse->size);
    for (int i = 0; i < passes; ++i) {
      flow::fill_pits_pass(h.queue, levels.coarse->heights, scratch, levels.coarse->fill_mask);
      std::swap(levels.coarse->heights, scratch);
    }
    levels.coarse->reconstruct();
  }
  return read_back(work);
}

TEST(FillPits, Width512RunsTwentyPassesOnTheCoarserLevel) {
  const int w = 512, rows = 512;
  std::vector<float> heights = trench_field(w, rows);
  flow_test::NodeHarness h;
  FloatBuffer work(heights.data(), sycl::range<2>(rows, w));
  flow::fill_pits(h.queue, work, w);
  const std::vector<float> filled = read_back(work);
  EXPECT_EQ(filled, filled_by_hand(trench_field(w, rows), w, rows, 20));
  EXPECT_NE(filled, filled_by_hand(trench_field(w, rows), w, rows, 19));
  EXPECT_NE(filled, filled_by_hand(trench_field(w, rows), w, rows, 21));
}

TEST(FillPits, Width511LeavesTheFieldUntouched) {
  std::vector<float> heights = trench_field(511, 512);
  const std::vector<float> before = heights;
  flow_test::NodeHarness h;
  FloatBuffer work(heights.data(), sycl::range<2>(512, 511));
  flow::fill_pits(h.queue, work, 511);
  EXPECT_EQ(read_back(work), before);
}

TEST(FillPits, RaisesAPitOfTheCoarserLevel) {
  // A 2 x 2 hole in a slope is one deep cell of the coarser level, which a
  // pass raises to its second-lowest neighbour; the hole loses its detail.
  const int w = 512, rows = 64;
  std::vector<float> heights = flow_test::field(w, rows, [](int x, int y) {
    const bool hole = (x == 300 || x == 301) && (y == 32 || y == 33);
    return 0.01f * static_cast<float>(x) + (hole ? -20.0f : 0.0f);
  });
  const float floor_before = heights[32 * w + 300];
  flow_test::NodeHarness h;
  FloatBuffer work(heights.data(), sycl::range<2>(rows, w));
  flow::fill_pits(h.queue, work, w);
  const std::vector<float> filled = read_back(work);
  EXPECT_GT(filled[32 * w + 300], floor_before + 15.0f);
  for (float v : filled) ASSERT_TRUE(std::isfinite(v));
}

TEST(FillPits, OddAndShortFieldsStayInsideEveryLevel) {
  // Odd extents map their last row or column past the coarser level; fields
  // with fewer rows than the width's level count asks for stop halving
  // before a level has none.
  const struct {
    int w, rows;
  } cases[] = {{513, 5}, {1025, 3}, {1024, 2}, {2047, 1}, {777, 333}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.rows);
    std::vector<float> heights = flow_test::field(c.w, c.rows, [](int x, int y) {
      return 0.5f * static_cast<float>(x % 17) - 0.25f * static_cast<float>(y % 5);
    });
    flow_test::NodeHarness h;
    FloatBuffer work(heights.data(), sycl::range<2>(c.rows, c.w));
    flow::fill_pits(h.queue, work, c.w);
    for (float v : read_back(work)) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
