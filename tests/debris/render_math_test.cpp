// Render preparation, footprints, the work-item search and cell claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "debris_test_support.hpp"

namespace {

using debris_test::Grid;
using debris_test::parameters;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

// The count is (3s + 1) squared, with s the size cut to a whole number: 2.5 gives s = 2 and 7 x 7
// = 49. Sizes below 1, negative sizes and NaN give 1. At 21844 the side is 65533 and the square
// still fits; from 21845 on the count stays at the largest 32-bit value.
TEST(DebrisWorkCount, BySizeInCells) {
  struct Case {
    float cell_size;
    uint32_t count;
  };
  const Case cases[] = {
      {0.0f, 1},         {0.999f, 1},       {1.0f, 16},       {1.999f, 16},
      {2.0f, 49},        {2.5f, 49},        {-5.0f, 1},       {nan_value, 1},
      {21844.0f, 65533u * 65533u},          {21845.0f, 0xFFFFFFFFu},  // (3s+1)^2 = 2^32: no wrap to 0
      {1e9f, 0xFFFFFFFFu},                  {inf_value, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(debris::work_count_of(c.cell_size), c.count) << c.cell_size;
}

// A size of 0.75 units at 2 cells a unit is 1.5 cells, which gives 16 items. An unmoved rock gets
// 0 items unless render_all is nonzero; the value 7 shows that any nonzero value counts.
TEST(DebrisRenderPreparation, WorkCountAndUnmovedRocks) {
  struct Case {
    uint8_t render_all;
    float x, y;  // position after the simulation; placed at (2, 3)
    uint32_t count;
  };
  // In the last case x is NaN. It differs from the placed position, so the rock counts as moved
  // and keeps its items.
  const Case cases[] = {{0, 2.0f, 3.0f, 0},         {1, 2.0f, 3.0f, 16},       {7, 2.0f, 3.0f, 16},
                        {0, 2.0f, 3.0001f, 16},     {0, nan_value, 3.0f, 16}};
  debris::Parameters p = parameters(64, 32.0f);  // 2 cells a unit
  for (const Case& c : cases) {
    p.render_all = c.render_all;
    const debris::GlobalContext context = debris::make_context(p);
    debris::ParticleRen ren{};
    ren.placed_position = sycl::float2(2.0f, 3.0f);
    debris::ParticlePos pos{sycl::float4(c.x, c.y, 0.0f, 0.75f)};
    debris::prepare_work(ren, pos, context);
    EXPECT_EQ(ren.work_count, c.count) << int(c.render_all) << " " << c.x << " " << c.y;
    EXPECT_EQ(ren.cell_size, 1.5f);
    // Compares y alone, because the NaN x of the last case would not equal itself.
    EXPECT_EQ(ren.cell_position.y(), c.y * 2.0f);
  }
}

TEST(DebrisRenderPreparation, TerrainUnderARock) {
  // Window corners of a rock at cell (1.5, 1.5) with size 0.5 cells on a 3 x 3
  // grid: (0, 0), (2, 0), (0, 2), (2, 2); centre (1, 1).
  Grid g(3, 3, 0.0f);
  g.at(0, 0) = 1.0f;
  g.at(2, 0) = 3.0f;
  g.at(0, 2) = 5.0f;
  g.at(2, 2) = 11.0f;
  g.at(1, 1) = 4.0f;
  debris::ParticleRen ren{};
  ren.cell_position = sycl::float2(1.5f, 1.5f);
  ren.cell_size = 0.5f;
  ren.relative_size = 1.0f;
  // The values at the four corners and the centre all differ, so swapping two of them would change
  // at least one of the results checked below.
  debris::prepare_terrain(ren, g, 3, 1.0f, 1.0f);
  // gx = ((3 + 11) - (1 + 5)) * 0.5 / 2 = 2, gy = ((5 + 11) - (1 + 3)) * 0.5 / 2 = 3.
  EXPECT_FLOAT_EQ(ren.gradient.x(), 1.8f);
  // Both expected components are the gx and gy worked out above times 0.9.
  EXPECT_FLOAT_EQ(ren.gradient.y(), 2.7f);
  EXPECT_FLOAT_EQ(ren.gradient_length, std::sqrt(1.8f * 1.8f + 2.7f * 2.7f));
  // twist = (5 - 1) + (3 - 1) - (11 - 1) = -4; (0.3 - 0.1) * 0.5 / (4 * 0.16667 + 1).
  EXPECT_FLOAT_EQ(ren.strength, 0.1f / 1.66668f);
  // midrange 6, mean 4.8: 4 - 0.25 * 1.2.
  EXPECT_FLOAT_EQ(ren.base_height, 3.7f);

  // A flat window: the gradient the rasterizer can divide by, base = centre.
  Grid flat(8, 8, 5.0f);
  ren.cell_position = sycl::float2(4.5f, 4.5f);
  ren.cell_size = 1.5f;
  ren.relative_size = 0.5f;
  // The window has no slope and no twist, which isolates the special case for flat ground.
  debris::prepare_terrain(ren, flat, 8, 2.0f, 1.0f);
  // A tiny nonzero x component, so that a division by the length is possible on level ground.
  EXPECT_EQ(ren.gradient.x(), 1e-24f);
  EXPECT_EQ(ren.gradient.y(), 0.0f);
  // Squaring 1e-24 gives 1e-48, which underflows to 0 in a float. A length taken as the root of
  // the squares would be 0, so the flat case needs this value set.
  EXPECT_EQ(ren.gradient_length, 1e-24f);
  // The relative size 0.5 gives 0.3 - 0.1 * 0.5 = 0.25. Without twist the divisor is 1, so 0.25 *
  // 1.5 * 2 = 0.75 remains.
  EXPECT_FLOAT_EQ(ren.strength, 0.25f * 1.5f * 2.0f);
  EXPECT_EQ(ren.base_height, 5.0f);

  // Far outside the grid: every index is clamped, nothing is read outside.
  ren.cell_position = sycl::float2(-1e30f, nan_value);
  // A size beyond the signed 32-bit range. Such a value, -1e30 or NaN has to be limited before it
  // becomes an index, as converting it directly is undefined.
  ren.cell_size = 3e9f;
  debris::prepare_terrain(ren, flat, 8, 2.0f, 1.0f);
  EXPECT_EQ(ren.base_height, 5.0f);
}

// Footprint cells of a rock as the cells its items would write, enumerated
// item by item without the window.
std::set<std::pair<float, float>> footprint_by_items(sycl::float2 c, float r, uint32_t n) {
  std::set<std::pair<float, float>> cells;
  // The loop below visits each item, so this helper suits small, non-negative sizes.
  const uint32_t count = debris::work_count_of(r);
  // A row has side cells and the items fill row after row. Size 2.5 has side 3 and 49 items: 16
  // full rows and a last row of one.
  const uint32_t side = static_cast<uint32_t>(r) + 1u;
  const float half = static_cast<float>(side >> 1);
  for (uint32_t j = 0; j < count; ++j) {
    const float px = (c.x() - half) + static_cast<float>(j % side);
    const float py = (c.y() - half) + static_cast<float>(j / side);
    // Tests the position before any conversion to an integer: -0.5 is off the grid, but cutting it
    // to a whole number would make it cell 0.
    if (px >= 0.0f && px < float(n) && py >= 0.0f && py < float(n)) cells.insert({px, py});
  }
  return cells;
}

// Collects the same cells through the window, and returns through items how many window items
// there are, so tests can check that work off the grid is dropped.
std::set<std::pair<float, float>> footprint_by_window(sycl::float2 c, float r, uint32_t n, uint64_t* items) {
  debris::ParticleRen ren{};
  ren.cell_position = c;
  ren.cell_size = r;
  ren.work_count = debris::work_count_of(r);
  const debris::FootprintWindow w = debris::footprint_window(c, r, ren.work_count, n);
  *items = debris::window_items(w);
  std::set<std::pair<float, float>> cells;
  for (uint64_t e = 0; e < *items; ++e) {
    const debris::FootprintCell cell = debris::footprint_cell(ren, w, e, n);
    // The window is a rectangle of rows and columns, so it can hold an item that belongs to no
    // cell of the rock. Such an item is skipped.
    if (!cell.valid) continue;
    EXPECT_EQ(cell.x, static_cast<uint32_t>(cell.p.x()));
    // The insert fails if the cell is already there, so a rock that visits a cell twice is caught
    // even though the set would hide it.
    EXPECT_TRUE(cells.insert({cell.p.x(), cell.p.y()}).second) << "a cell twice";
  }
  return cells;
}

TEST(DebrisFootprint, TwoColumnsOfEightRowsForSizesOneToTwo) {
  uint64_t items = 0;
  // Side 2 and half 1 put the columns at 9.25 and 10.25. The 16 items fill 8 rows, from 19.75 down
  // to 26.75, so the footprint is not centred on the rock.
  const auto cells = footprint_by_window(sycl::float2(10.25f, 20.75f), 1.5f, 64, &items);
  std::set<std::pair<float, float>> expected;
  for (float dy = -1.0f; dy <= 6.0f; dy += 1.0f) {
    expected.insert({9.25f, 20.75f + dy});
    expected.insert({10.25f, 20.75f + dy});
  }
  EXPECT_EQ(cells, expected);
  EXPECT_EQ(items, 16u);
  // Below one cell, side is 1 and half is 0, which leaves the centre alone.
  const auto single = footprint_by_window(sycl::float2(3.5f, 4.5f), 0.7f, 64, &items);
  EXPECT_EQ(single, (std::set<std::pair<float, float>>{{3.5f, 4.5f}}));
}

TEST(DebrisFootprint, WindowKeepsExactlyTheOnGridItems) {
  struct Case {
    float x, y, r;
  };
  // Rocks across edges, fully outside and fully inside. The one at (-0.5, 64) with size 12 has
  // side 13 and half 6: of its columns 0.5 to 5.5 lie on the grid, and of its rows 58 to 63, which
  // makes 36 cells.
  const Case cases[] = {{0.2f, 0.3f, 1.7f},  {63.9f, 63.5f, 2.5f}, {-3.0f, 10.0f, 4.0f},
                        {30.0f, -5.0f, 6.2f}, {32.0f, 32.0f, 9.9f}, {70.0f, 70.0f, 3.0f},
                        {-0.5f, 64.0f, 12.0f}, {10.0f, 60.0f, 0.2f}};
  for (const Case& c : cases) {
    uint64_t items = 0;
    const sycl::float2 centre(c.x, c.y);
    EXPECT_EQ(footprint_by_window(centre, c.r, 64, &items), footprint_by_items(centre, c.r, 64))
        << c.x << ", " << c.y << ", " << c.r;
  }
}

// Uses just the window helper. Going item by item would take 2^32 - 1 steps for the huge rock, and
// a NaN size cannot be converted to an integer.
TEST(DebrisFootprint, HugeAndNaNRocksStayWithinTheGrid) {
  uint64_t items = 0;
  // A rock of a million cells on a 16 x 16 grid: its 2^32 - 1 items shrink to
  // the 16 rows and 16 columns that lie on the grid.
  const auto cells = footprint_by_window(sycl::float2(8.0f, 8.0f), 1e6f, 16, &items);
  // The work is bounded by the cells of the grid and not by the size of the rock.
  EXPECT_LE(items, 16u * 16u);
  EXPECT_EQ(cells.size(), items);
  // No comparison with the grid's bounds holds for a NaN centre, so no item is left.
  footprint_by_window(sycl::float2(nan_value, 8.0f), 3.0f, 16, &items);
  EXPECT_EQ(items, 0u);
  footprint_by_window(sycl::float2(8.0f, 8.0f), nan_value, 16, &items);
  // A NaN size has a work count of 1, so there is at most one item.
  EXPECT_LE(items, 1u);
}

TEST(DebrisFootprint, FindWorkItem) {
  // Rocks of 1, 16, 0 and 49 items.
  const uint64_t prefix[] = {1, 17, 17, 66};
  struct Case {
    uint64_t g;
    uint32_t offset, count;
    uint64_t base;
    uint32_t slot;
    uint64_t index;
  };
  const Case cases[] = {
      {0, 0, 4, 0, 0, 0},   {1, 0, 4, 0, 1, 0},   {16, 0, 4, 0, 1, 15}, {17, 0, 4, 0, 3, 0},
      {65, 0, 4, 0, 3, 48}, {0, 1, 3, 1, 1, 0},   {15, 1, 3, 1, 1, 15}, {16, 1, 3, 1, 3, 0},
      {0, 3, 1, 17, 3, 0},  {48, 3, 1, 17, 3, 48},
  };
  // The item sought is g + base, and its slot is the first whose sum is greater. For g = 16 and
  // base = 1 that is 17: slots 1 and 2 end at 17, so slot 3 is taken with index 17 - 17 = 0. The
  // base is the sum before the slot at offset.
  for (const Case& c : cases) {
    const debris::WorkItem item = debris::find_work_item(prefix, c.g, c.offset, c.count, c.base);
    EXPECT_EQ(item.slot, c.slot) << c.g << " " << c.offset;
    EXPECT_EQ(item.index, c.index) << c.g << " " << c.offset;
  }
  // Sums beyond 32 bits.
  const uint64_t large[] = {0xFFFFFFFFull, 0x1FFFFFFFEull};
  // The first rock holds 0xFFFFFFFF items, so 0x100000005 lies 6 items into the second. Cut to 32
  // bits it would be 5 and land in slot 0.
  const debris::WorkItem far = debris::find_work_item(large, 0x100000005ull, 0, 2, 0);
  EXPECT_EQ(far.slot, 1u);
  EXPECT_EQ(far.index, 6u);
}

// Runs of items, however they fall across rocks (one with no items, one cut
// by the grid's edges, a partial last row), visit the cells the items give
// one by one, in the same order.
TEST(DebrisFootprint, RunsOfItemsVisitTheCellsOfTheirItems) {
  constexpr uint32_t n = 32;
  struct Rock {
    float x, y, r;
  };
  // The second rock lies fully off the 32 x 32 grid and gives a slot without items. The third and
  // fifth are cut by an edge, and the fourth covers a single cell.
  const Rock rocks[] = {{5.0f, 5.0f, 2.5f}, {70.0f, 5.0f, 2.0f}, {0.5f, 31.0f, 3.2f},
                        {16.0f, 16.0f, 0.3f}, {-1.0f, 12.5f, 4.5f}};
  std::vector<debris::ParticleRen> ren(std::size(rocks));
  std::vector<debris::FootprintWindow> windows(std::size(rocks));
  std::vector<uint64_t> prefix(std::size(rocks));
  uint64_t total = 0;
  for (std::size_t k = 0; k < std::size(rocks); ++k) {
    ren[k].cell_position = sycl::float2(rocks[k].x, rocks[k].y);
    ren[k].cell_size = rocks[k].r;
    ren[k].work_count = debris::work_count_of(rocks[k].r);
    windows[k] = debris::footprint_window(ren[k].cell_position, ren[k].cell_size, ren[k].work_count, n);
    // Stores the running sum after adding this rock, which is the inclusive form find_work_item
    // expects.
    prefix[k] = total += debris::window_items(windows[k]);
  }
  // Makes sure the case of an empty slot at the start of the batch is really covered.
  ASSERT_EQ(debris::window_items(windows[1]), 0u);
  struct Visit {
    uint32_t slot, x, y;
    bool operator==(const Visit&) const = default;
  };
  // Rocks 1 .. 4, as a batch after the first.
  const uint32_t offset = 1, count = 4;
  // The items of the batch are counted from 0, so the sum before its first slot is taken off the
  // total.
  const uint64_t base = prefix[0], items = total - base;
  std::vector<Visit> expected;
  // The reference looks up the slot anew for each item, which is slow but does not depend on how
  // runs are cut.
  for (uint64_t g = 0; g < items; ++g) {
    const debris::WorkItem item = debris::find_work_item(prefix.data(), g, offset, count, base);
    const debris::FootprintCell cell = debris::footprint_cell(ren[item.slot], windows[item.slot], item.index, n);
    if (cell.valid) expected.push_back({item.slot, cell.x, cell.y});
  }
  // From single items to runs long enough to pass from one rock to the next within a call.
  for (const uint64_t run : {1u, 3u, 32u, 1000u}) {
    std::vector<Visit> visited;
    for (uint64_t g = 0; g < items; g += run) {
      // The last run is cut to the items that are left, so no run reads past the final sum.
      debris::for_footprint_cells(prefix.data(), ren.data(), windows.data(), g, std::min(run, items - g), offset,
                                  count, base, n,
                                  [&](uint32_t slot, const debris::ParticleRen& r, const debris::FootprintCell& c) {
                                    // The callback must get the element of the array itself and
                                    // not a copy or a neighbour's record.
                                    EXPECT_EQ(&r, &ren[slot]);
                                    visited.push_back({slot, c.x, c.y});
                                  });
    }
    // Vectors are compared, not sets, so the order of the visits counts as well.
    EXPECT_TRUE(visited == expected) << "run " << run;
  }
}

TEST(DebrisClaims, HeightsOrderLikeFloatsAndIdsBreakTies) {
  // In rising order, with subnormal numbers and both zeros. The keys must separate -0.0 from 0.0,
  // though the two compare equal as floats.
  const float heights[] = {-inf_value, -1e30f, -2.0f, -1e-40f, -0.0f, 0.0f, 1e-40f, 1.5f, 1e30f, inf_value};
  for (float h : heights) EXPECT_EQ(sycl::bit_cast<uint32_t>(debris::float_from_order_key(debris::float_order_key(h))),
                                    sycl::bit_cast<uint32_t>(h));
  for (std::size_t i = 0; i + 1 < std::size(heights); ++i) {
    // The lower height gets the larger id, 0.9 against 0.1, so this holds only if the height
    // decides before the id does.
    EXPECT_LT(debris::height_claim(heights[i], 0.9f), debris::height_claim(heights[i + 1], 0.1f)) << heights[i];
    // Not even the lowest height with id 0 gives a claim of 0, so 0 stays distinct from these
    // claims.
    EXPECT_NE(debris::height_claim(heights[i], 0.0f), 0u);
  }
  // At equal heights the larger id has the larger claim, which makes the winner independent of the
  // order of the writes.
  EXPECT_LT(debris::height_claim(2.0f, 0.25f), debris::height_claim(2.0f, 0.5f));
  // Trail: a later slot's first step comes after an earlier slot's last one.
  EXPECT_LT(debris::trail_claim(0, 999, 7.0f), debris::trail_claim(1, 0, 0.0f));
  // Within a slot the later step ranks higher, although its speed of 0 is below 7, so the value
  // does not decide.
  EXPECT_LT(debris::trail_claim(3, 5, 7.0f), debris::trail_claim(3, 6, 0.0f));
  EXPECT_NE(debris::trail_claim(0, 0, 0.0f), 0u);
}

TEST(DebrisSharpRock, PlanesAndTheSmallestHeight) {
  // A plane is stored as height = a * x + b * y + c. The points (0, 0), (1, 0) and (0, 1) with
  // heights 0, 0 and 2 give a = 0, b = 2 and c = 0.
  const debris::SharpRock::Plane p = debris::detail::plane_through(
      sycl::float3(0.0f, 0.0f, 0.0f), sycl::float3(1.0f, 0.0f, 0.0f), sycl::float3(0.0f, 1.0f, 2.0f));
  EXPECT_EQ(p.a, 0.0f);
  EXPECT_EQ(p.b, 2.0f);
  EXPECT_EQ(p.c, 0.0f);
  // The height is the smallest of the five planes: x, 1 - x, y, 1 - y and a flat top at 0.3. This
  // makes a block over the unit square with sloping sides.
  debris::SharpRock rock{{1, 0, 0}, {-1, 0, 1}, {0, 1, 0}, {0, -1, 1}, {0, 0, 0.3f}};
  EXPECT_EQ(rock.height(sycl::float2(0.5f, 0.5f)), 0.3f);   // cut by the top
  EXPECT_EQ(rock.height(sycl::float2(0.1f, 0.5f)), 0.1f);   // side0
  // Written as a sum to get the same float rounding as the plane's own evaluation; the literal
  // 0.05f could differ in the last bit.
  EXPECT_EQ(rock.height(sycl::float2(0.5f, 0.95f)), -0.95f + 1.0f);  // side3
  EXPECT_LT(rock.height(sycl::float2(-1.0f, 0.5f)), 0.0f);  // outside the base
  // Every built rock reaches no higher than its apex.
  for (uint32_t seed : {0u, 1u, 1234u, 0x7fffffffu, 0xFFFFFFD1u}) {
    debris::SharpRock built;
    built.init(seed, 0.0f);
    // Steps of 0.125 are exact in binary, so the loops reach 1.0 and include the far edges.
    for (float y = 0.0f; y <= 1.0f; y += 0.125f) {
      // The small margin above 2 allows for rounding when the planes are built and evaluated.
      for (float x = 0.0f; x <= 1.0f; x += 0.125f) EXPECT_LE(built.height(sycl::float2(x, y)), 2.0f + 1e-5f);
    }
  }
}

}  // namespace
