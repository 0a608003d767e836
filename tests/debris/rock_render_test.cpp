// The rock rasterizer on the device: overlapping rocks, ids, kept cells.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "debris_test_support.hpp"
#include "device/callbacks.hpp"
#include "support/read_back.hpp"
#include "support/suite_device.hpp"

namespace {

using debris_test::Grid;
using debris_test::parameters;

// Renders hand-placed rocks through debris::Debris and compares the height and id grids with a
// serial recomputation. render_rocks fills the node's buffers, runs one batch and returns the
// grids with the rock records and both warp tables. expect_highest_rock_wins feeds those records
// and tables to debris::rock_sample item by item, so both sides work from the same inputs and the
// check bears on which rock wins a cell. The last test renders nothing and checks the arithmetic
// on running work sums.
struct Rock {
  float x, y, size;
  uint32_t seed;
};

struct Rendered {
  Grid heights, ids;
  std::vector<debris::ParticleRen> records;
  Grid warp1{debris::warp_rows, debris::warp_columns}, warp2{debris::warp_rows, debris::warp_columns};
};

// Places the rocks by hand and renders them as one batch (no sliding).
Rendered render_rocks(const std::vector<Rock>& rocks, Grid heights, Grid ids) {
  sycl::queue q{suite_device(), sycl::property::queue::in_order()};
  debris::Parameters p = parameters(static_cast<uint32_t>(heights.cols), 32.0f);
  p.render_all = 1;
  p.particle_count = static_cast<uint32_t>(rocks.size());
  Grid mask(heights.rows, heights.cols), trail(heights.rows, heights.cols);
  Rendered out{heights, ids, {}};
  {
    debris_test::DefaultCall frame(q);
    debris::Debris node(frame.call, p, out.heights.data(), out.ids.data(), mask.data(), trail.data());
    node.generate_warpnoise(node.warp1, 32);
    node.generate_warpnoise(node.warp2, 419);
    {
      // This accessor and the two below must be gone before render is called: a host accessor
      // holds back kernels that use its buffer until it is destroyed, so without the inner scope
      // the render would wait forever.
      sycl::host_accessor all{node.claims, sycl::write_only};
      for (std::size_t i = 0; i < all.size(); ++i) all[sycl::id<2>(i / all.get_range()[1], i % all.get_range()[1])] = 0;
      sycl::host_accessor pos{node.particle_pos, sycl::write_only};
      sycl::host_accessor ren{node.particle_ren, sycl::write_only};
      for (std::size_t k = 0; k < rocks.size(); ++k) {
        pos[k].position = sycl::float4(rocks[k].x, rocks[k].y, 0.0f, rocks[k].size);
        ren[k].placed_position = sycl::float2(rocks[k].x, rocks[k].y);
        ren[k].seed = rocks[k].seed;
        ren[k].relative_size = rocks[k].size / p.max_size;
      }
    }
    node.render(static_cast<uint32_t>(rocks.size()));
    sycl::host_accessor ren{node.particle_ren, sycl::read_only};
    for (std::size_t k = 0; k < rocks.size(); ++k) out.records.push_back(ren[k]);
    out.warp1.values = read_back(node.warp1);
    out.warp2.values = read_back(node.warp2);
  }
  return out;
}

// Per cell the highest rock above the terrain and its id, rock by rock and
// item by item over each rock's whole work count. Answers the number of
// cells that more than one rock rose above.
int expect_highest_rock_wins(const Rendered& got, const Grid& input, const Grid& input_ids) {
  const uint32_t n = static_cast<uint32_t>(input.cols);
  // The 32 must equal the world size render_rocks passes to parameters; a grid of 32 cells gives
  // 1.
  const float scale = 32.0f / static_cast<float>(n);  // world / (N * height scale)
  Grid expected = input, expected_ids = input_ids, rising(input.rows, input.cols, 0.0f);
  for (const debris::ParticleRen& r : got.records) {
    debris::SharpRock a, b;
    a.init(r.seed, 0.0f);
    b.init(r.seed + 1234u, 0.1f);
    // The square's side is the truncated cell size plus one: a cell_size of 6.7 gives side 7 and
    // half 3, so a rock at x = 10 covers 7 to 13.
    const uint32_t side = static_cast<uint32_t>(r.cell_size) + 1u;
    const float half = static_cast<float>(side >> 1);
    for (uint32_t j = 0; j < r.work_count; ++j) {
      const sycl::float2 p((r.cell_position.x() - half) + float(j % side),
                           (r.cell_position.y() - half) + float(j / side));
      // Written as a negated test so that a NaN position is skipped too; what passes is in range
      // for the integer casts below.
      if (!(p.x() >= 0.0f && p.x() < float(n) && p.y() >= 0.0f && p.y() < float(n))) continue;
      const debris::RockSample s = debris::rock_sample(r, p, a, b, got.warp1, got.warp2, scale, 256);
      float& h = expected.at(uint32_t(p.x()), uint32_t(p.y()));
      float& id = expected_ids.at(uint32_t(p.x()), uint32_t(p.y()));
      // One rock's items lie a whole cell apart, so a count of 2 means two different rocks rose
      // above the terrain here.
      if (s.height > input.at(uint32_t(p.x()), uint32_t(p.y()))) rising.at(uint32_t(p.x()), uint32_t(p.y())) += 1.0f;
      // On equal heights the larger id wins, so rock order does not matter: 3.0 with id 0.2 and
      // 3.0 with id 0.7 leave 0.7 either way. The test against the input keeps a sample that
      // merely equals the bare terrain from taking the cell, and a NaN cell fails both comparisons
      // and stays.
      if (s.height > h || (s.height == h && h != input.at(uint32_t(p.x()), uint32_t(p.y())) && s.id > id)) {
        h = s.height;
        id = s.id;
      }
    }
  }
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    // Bits are compared because a NaN cell that was kept would not equal itself as a float.
    EXPECT_EQ(sycl::bit_cast<uint32_t>(got.heights.values[i]), sycl::bit_cast<uint32_t>(expected.values[i]))
        << "cell " << i;
    EXPECT_EQ(got.ids.values[i], expected_ids.values[i]) << "cell " << i;
  }
  int contested = 0;
  for (float r : rising.values) contested += r > 1.0f;
  return contested;
}

TEST(DebrisRockRender, OverlappingRocksKeepTheIdOfTheHighest) {
  // Six rocks on one spot and two beside it, rendered with 8 threads.
  const std::vector<Rock> rocks = {{10.0f, 10.0f, 7.0f, 11}, {10.1f, 10.0f, 6.5f, 12}, {10.0f, 10.2f, 7.5f, 13},
                                   {9.9f, 9.9f, 6.0f, 14},   {10.05f, 9.95f, 8.0f, 15}, {10.0f, 10.0f, 7.0f, 16},
                                   {14.0f, 12.0f, 5.2f, 17}, {3.0f, 29.5f, 8.5f, 18}};
  Grid input(32, 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) input.at(x, y) = 0.05f * float(x) - 0.03f * float(y);
  const Grid ids(32, 32, 0.0f);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const Rendered got = render_rocks(rocks, input, ids);
  omp_set_num_threads(saved);
  // More than ten cells must have been contested, or the rocks would hardly have tested the choice
  // between them.
  EXPECT_GT(expect_highest_rock_wins(got, input, ids), 10);
}

TEST(DebrisRockRender, HigherAndNaNCellsKeepTheirHeightAndId) {
  const std::vector<Rock> rocks = {{16.0f, 16.0f, 6.0f, 3}, {16.5f, 15.5f, 5.0f, 4}};
  Grid input(32, 32, 1.0f);
  for (uint32_t y = 14; y < 18; ++y)
    for (uint32_t x = 12; x < 16; ++x) input.at(x, y) = 1000.0f;
  input.at(17, 16) = std::numeric_limits<float>::quiet_NaN();
  input.at(16, 17) = std::numeric_limits<float>::quiet_NaN();
  const Grid ids(32, 32, 0.5f);
  const Rendered got = render_rocks(rocks, input, ids);
  for (uint32_t y = 14; y < 18; ++y) {
    for (uint32_t x = 12; x < 16; ++x) {
      EXPECT_EQ(got.heights.at(x, y), 1000.0f);
      EXPECT_EQ(got.ids.at(x, y), 0.5f);
    }
  }
  EXPECT_TRUE(std::isnan(got.heights.at(17, 16)));
  EXPECT_EQ(got.ids.at(16, 17), 0.5f);
  expect_highest_rock_wins(got, input, ids);
}

TEST(DebrisRockRender, NoWorkRendersNothing) {
  // Rocks entirely off the grid: the shapes are built, no item runs.
  const std::vector<Rock> rocks = {{-20.0f, 5.0f, 2.0f, 1}, {5.0f, 90.0f, 3.0f, 2}};
  const Grid input(16, 16, 2.0f), ids(16, 16, 0.25f);
  const Rendered got = render_rocks(rocks, input, ids);
  EXPECT_EQ(got.heights.values, input.values);
  EXPECT_EQ(got.ids.values, ids.values);
}

TEST(DebrisRockRender, WorkAmountOfARangeOfRocks) {
  sycl::queue q{suite_device(), sycl::property::queue::in_order()};
  Grid h(8, 8), ids(8, 8), mask(8, 8), trail(8, 8);
  debris_test::DefaultCall frame(q);
  debris::Debris node(frame.call, parameters(8, 8.0f), h.data(), ids.data(), mask.data(), trail.data());
  {
    sycl::host_accessor prefix{node.work_prefix, sycl::write_only};
    // Running totals, each including its own rock; the repeated 17 is a rock without work. The
    // last is 2^32 + 65, so sums cut to 32 bits show up: the final case expects 2^32 + 48, not 48.
    const uint64_t sums[] = {1, 17, 17, 66, 0x100000041ull};
    for (std::size_t k = 0; k < std::size(sums); ++k) prefix[k] = sums[k];
  }
  struct Case {
    uint32_t count, offset;
    uint64_t total, base;
  };
  // The base is the sum before the offset, 0 at the start, and the total is the last sum in the
  // range minus it: count 2 from offset 1 gives 17 - 1 = 16 with base 1.
  const Case cases[] = {{1, 0, 1, 0}, {4, 0, 66, 0}, {2, 1, 16, 1}, {1, 2, 0, 17}, {2, 3, 0x100000041ull - 17, 17}};
  for (const Case& c : cases) {
    // No case expects 7, so an output left unwritten is caught.
    uint64_t total = 7, base = 7;
    node.calculate_work_amount(total, base, c.count, c.offset);
    EXPECT_EQ(total, c.total) << c.count << " from " << c.offset;
    EXPECT_EQ(base, c.base) << c.count << " from " << c.offset;
  }
}

}  // namespace
