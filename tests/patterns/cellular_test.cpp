// Cellular3D_Render: grid sizing, feature points, block faces and the cut.
#include <gtest/gtest.h>
#include <hostsycl/emulation.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/recording_callbacks.hpp"
#include "patterns/cellular.hpp"
#include "support/cpu_queue.hpp"
#include "vantor/patterns.h"

namespace {

using cellular::BlockFace;
using cellular::BlockSpans;
using cellular::CellRandom;
using cellular::GridPlan;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 16 x 16 pixels, 4 x 4 cells across, 4 cells per height unit, cubes at the
// cell centres (no jitter).
Cellular3DParameters lattice(int generator = 1) {
  Cellular3DParameters p{};
  p.width = 16;
  p.height = 16;
  p.cell_scale = 1.0f;
  p.extent_x = 4.0f;
  p.extent_y = 4.0f;
  p.extent_z = 1.0f;
  p.z_scale_numerator = 4.0f;
  p.z_scale_denominator = 1.0f;
  p.generator = generator;
  return p;
}

TEST(CellularFeaturePoints, WorkedCellOfBothGenerators) {
  const std::uint32_t x0 = cellular::cell_hash(-2, -2, -2, 0);
  EXPECT_EQ(x0, 0xb54f0849u);
  CellRandom<0> congruential(x0);
  CellRandom<1> xorshift(x0);
  const float lcg[] = {0.108064f, 0.292103f, 0.069093f, 0.063310f};
  const float xs[] = {0.020092f, 0.352393f, 0.111606f, 0.246791f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(congruential.next(), lcg[i], 1e-6f) << i;
    EXPECT_NEAR(xorshift.next(), xs[i], 1e-6f) << i;
  }
  EXPECT_NE(cellular::cell_hash(-2, -2, -2, 1), x0);
}

TEST(CellularFeaturePoints, CongruentialLowBitsAllSetGiveOne) {
  // The low 16 bits of the next state depend only on the low 16 of this one.
  std::uint32_t start = 0;
  while (((start * 12605u + 10565u) & 0xffffu) != 0xffffu) ++start;
  CellRandom<0> random(start);
  EXPECT_EQ(random.next(), 1.0f);
}

TEST(CellularGrid, ScaleCapsAndVolumeCap) {
  Cellular3DParameters p = lattice();
  GridPlan plan;
  p.cell_scale = 1000.0f;
  p.extent_x = p.extent_y = 0.01f;
  p.extent_z = 0.01f;
  ASSERT_TRUE(cellular::plan_grid(p, plan));
  EXPECT_EQ(plan.cell_scale, 512.0f);
  p.cell_scale = kNaN;
  ASSERT_TRUE(cellular::plan_grid(p, plan));
  EXPECT_EQ(plan.cell_scale, 512.0f);

  // 512 x 1000 cells across, ~ 500 layers: far above 1e8 cells.
  p = lattice();
  p.cell_scale = 512.0f;
  p.extent_x = p.extent_y = 1000.0f;
  p.width = p.height = 4096;
  p.extent_z = 1.0f;
  p.z_scale_numerator = 1.0f;
  ASSERT_TRUE(cellular::plan_grid(p, plan));
  const float x = 512.0f * 1000.0f + 5.0f, z = 512.0f + 5.0f;
  const float c = std::pow(1e8f / ((x * x) * z), 0.33333334f);
  EXPECT_EQ(plan.cell_scale, 512.0f * c);
  // The estimate counts the shrunk sizes (+5 border cells shrunk too).
  EXPECT_NEAR(static_cast<double>(plan.estimate_bytes), 24e8 + 12.0 * 4096 * 4096, 1e7);
}

TEST(CellularGrid, RecordsWithoutAGridAreRefused) {
  struct Case {
    const char* what;
    void (*change)(Cellular3DParameters&);
  };
  const Case cases[] = {
      {"zero width", [](Cellular3DParameters& p) { p.width = 0; }},
      {"negative height", [](Cellular3DParameters& p) { p.height = -4; }},
      {"negative extent", [](Cellular3DParameters& p) { p.extent_x = -1.0f; }},
      {"NaN extent", [](Cellular3DParameters& p) { p.extent_y = kNaN; }},
      {"negative scale", [](Cellular3DParameters& p) { p.cell_scale = -3.0f; }},
      {"zero denominator", [](Cellular3DParameters& p) { p.z_scale_denominator = 0.0f; }},
      {"infinite numerator", [](Cellular3DParameters& p) { p.z_scale_numerator = kInf; }},
      {"negative vertical", [](Cellular3DParameters& p) { p.z_scale_numerator = -1.0f; }},
  };
  for (const Case& c : cases) {
    Cellular3DParameters p = lattice();
    c.change(p);
    GridPlan plan;
    EXPECT_FALSE(cellular::plan_grid(p, plan)) << c.what;
  }
  // Zero extents still make a (border-only) grid.
  Cellular3DParameters flat = lattice();
  flat.extent_x = flat.extent_y = flat.extent_z = 0.0f;
  GridPlan plan;
  ASSERT_TRUE(cellular::plan_grid(flat, plan));
  EXPECT_EQ(plan.cells(), 125);
}

// Unit cubes around points at cell centres, inset r.
TEST(CellularBlockSpan, FacesOfACube) {
  const sycl::float4 P(0.5f, 0.5f, 1.5f, 0.0f);
  auto span_at = [&](float fx, float fy, float r) {
    BlockSpans<1> span;
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (dx != 0 || dy != 0 || dz != 0)
            span.apply(BlockFace(P, P + sycl::float4(dx, dy, dz, 0.0f), r), {fx}, {fy}, 0.25f);
    return span;
  };
  const BlockSpans<1> inside = span_at(0.5f, 0.25f, 0.0f);
  EXPECT_FALSE(inside.misses[0]);
  EXPECT_EQ(inside.top[0], 0.5f);      // z = 2 cells
  EXPECT_EQ(inside.bottom[0], 0.25f);  // z = 1 cell
  const BlockSpans<1> shrunk = span_at(0.5f, 0.5f, 0.25f);
  EXPECT_FALSE(shrunk.misses[0]);
  EXPECT_EQ(shrunk.top[0], 0.4375f);
  EXPECT_EQ(shrunk.bottom[0], 0.3125f);
  // Beside the shrunk block: a vertical face excludes the line.
  EXPECT_TRUE(span_at(0.2f, 0.5f, 0.25f).misses[0]);
  EXPECT_FALSE(span_at(0.25f, 0.5f, 0.25f).misses[0]);

  // A neighbour at the same place bounds nothing.
  BlockSpans<1> same;
  same.apply(BlockFace(P, P, 0.0f), {0.5f}, {0.5f}, 0.25f);
  EXPECT_FALSE(same.misses[0]);
  EXPECT_EQ(same.top[0], 3.4028235e38f);
  EXPECT_EQ(same.bottom[0], 0.0f);
}

class CellularRender : public ::testing::Test {
 protected:
  int render(std::vector<float>& heights, std::vector<float>& values, Cellular3DParameters& p,
             const float* mask = nullptr) {
    const HostCallbacks table = TableA::table();
    return Cellular3D_Render(queue.handle(), heights.data(), mask, values.data(), &p, &table);
  }
  void SetUp() override { TableA::log.clear(); }
  CpuQueue queue;
};

// Each refusal names what it refused in one log_error line, calls nothing
// else and leaves the record and the images alone.
TEST_F(CellularRender, RefusalsAnswer3WithOneErrorLineAndLeaveTheRecord) {
  std::vector<float> heights(256, 0.6f), values(256, 7.0f);
  const HostCallbacks table = TableA::table();
  Cellular3DParameters good = lattice();
  good.cell_scale = 900.0f;
  const auto with = [&](void (*change)(Cellular3DParameters&)) {
    Cellular3DParameters p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* named;  // what the message names
    void* queue;
    float* heights;
    float* values;
    Cellular3DParameters p;
    bool null_record;
  };
  const Case cases[] = {
      {"queue", nullptr, heights.data(), values.data(), good, false},
      {"heights", queue.handle(), nullptr, values.data(), good, false},
      {"values", queue.handle(), heights.data(), nullptr, good, false},
      {"parameters", queue.handle(), heights.data(), values.data(), good, true},
      {"width", queue.handle(), heights.data(), values.data(), with([](Cellular3DParameters& p) { p.width = 0; }), false},
      {"extent_x", queue.handle(), heights.data(), values.data(),
       with([](Cellular3DParameters& p) { p.extent_x = -1.0f; }), false},
      {"cell_scale", queue.handle(), heights.data(), values.data(),
       with([](Cellular3DParameters& p) { p.cell_scale = -kInf; }), false},
      {"z_scale_denominator", queue.handle(), heights.data(), values.data(),
       with([](Cellular3DParameters& p) { p.z_scale_denominator = 0.0f; }), false},
      {"extent_y", queue.handle(), heights.data(), values.data(),
       with([](Cellular3DParameters& p) { p.extent_y = kNaN; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TableA::log.clear();
    Cellular3DParameters p = c.p;
    EXPECT_EQ(Cellular3D_Render(c.queue, c.heights, nullptr, c.values, c.null_record ? nullptr : &p, &table), 3);
    ASSERT_EQ(TableA::log.errors.size(), 1u);
    EXPECT_EQ(TableA::log.errors[0].rfind("Error: ", 0), 0u) << TableA::log.errors[0];
    EXPECT_NE(TableA::log.errors[0].find(c.named), std::string::npos) << TableA::log.errors[0];
    EXPECT_EQ(TableA::log.total_calls(), 1u);
    EXPECT_EQ(p.cell_scale, c.p.cell_scale);
  }
  EXPECT_EQ(heights, std::vector<float>(256, 0.6f));
  EXPECT_EQ(values, std::vector<float>(256, 7.0f));
}

// A NaN mask value made the inset distance NaN: the cell counted as solid and
// no face bounded it, so pixels came back 3.4e38. Such cells are empty.
TEST_F(CellularRender, NaNMaskCellsAreEmpty) {
  Cellular3DParameters p = lattice();
  p.inset = 0.25f;
  std::vector<float> heights(256, 0.6f), values(256, -1.0f), mask(256, kNaN);
  ASSERT_EQ(render(heights, values, p, mask.data()), 0);
  EXPECT_EQ(heights, std::vector<float>(256, 0.0f));
  EXPECT_EQ(values, std::vector<float>(256, 0.0f));

  // NaN under the left half of the image only: the right half keeps its
  // blocks (tops at 0.5 with the mask's inset of 0), the left half is empty.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) mask[y * 16 + x] = x < 8 ? kNaN : 0.0f;
  heights.assign(256, 0.6f);
  ASSERT_EQ(render(heights, values, p, mask.data()), 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      ASSERT_TRUE(std::isfinite(heights[y * 16 + x])) << x << "," << y;
      ASSERT_LE(heights[y * 16 + x], 0.5f) << x << "," << y;
    }
    EXPECT_EQ(heights[y * 16 + 13], 0.5f) << y;
    EXPECT_EQ(heights[y * 16 + 2], 0.0f) << y;
  }
}

TEST_F(CellularRender, FlatTerrainGivesTheTopsOfTheHighestSolidLayer) {
  // Cells with centre (cz + 0.5) / 4 < 0.6 are solid: the top layer is cz = 1,
  // whose cubes end at z = 2 cells = height 0.5. Faces between cells of one
  // layer are vertical (no jitter); they must not drop the blocks.
  for (int generator : {0, 1}) {
    TableA::log.clear();
    Cellular3DParameters p = lattice(generator);
    std::vector<float> heights(256, 0.6f), values(256, -1.0f);
    ASSERT_EQ(render(heights, values, p), 0);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(heights[i], 0.5f) << i;
      ASSERT_GT(values[i], 0.0f) << i;
      ASSERT_LE(values[i], 1.0f) << i;
    }
    EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
    EXPECT_EQ(TableA::log.cancel_queries, 0);
  }
}

TEST_F(CellularRender, InsetShrinksBlocksOnEveryFace) {
  // Inset 0.25 cell: tops at 1.75 cells (0.4375); pixels within a quarter
  // cell of a cell boundary (x or y a multiple of 4) pass beside every block.
  Cellular3DParameters p = lattice();
  p.inset = 0.25f;
  std::vector<float> heights(256, 0.6f), values(256, -1.0f);
  ASSERT_EQ(render(heights, values, p), 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool beside = x % 4 == 0 || y % 4 == 0;
      ASSERT_EQ(heights[y * 16 + x], beside ? 0.0f : 0.4375f) << x << "," << y;
      ASSERT_EQ(values[y * 16 + x] == 0.0f, beside) << x << "," << y;
    }

  // A zero mask cancels the inset.
  std::vector<float> mask(256, 0.0f);
  heights.assign(256, 0.6f);
  ASSERT_EQ(render(heights, values, p, mask.data()), 0);
  for (float h : heights) ASSERT_EQ(h, 0.5f);
}

TEST_F(CellularRender, NothingSolidGivesZeros) {
  for (float terrain : {-10.0f, kNaN}) {
    Cellular3DParameters p = lattice();
    p.jitter_x = p.jitter_y = p.jitter_z = 0.8f;
    std::vector<float> heights(256, terrain), values(256, 7.0f);
    ASSERT_EQ(render(heights, values, p), 0);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(heights[i], 0.0f);
      ASSERT_EQ(values[i], 0.0f);
    }
  }
}

// The cap is min(cell_scale, 512), a NaN counting as 512: such a record runs.
TEST_F(CellularRender, CellScaleAboveTheCapOrNaNIsWrittenBackAs512) {
  for (float scale : {4096.0f, kInf, kNaN}) {
    SCOPED_TRACE(scale);
    Cellular3DParameters p = lattice();
    p.cell_scale = scale;
    p.extent_x = p.extent_y = p.extent_z = 1.0f / 512.0f;
    std::vector<float> heights(256, 0.5f), values(256);
    ASSERT_EQ(render(heights, values, p), 0);
    EXPECT_EQ(p.cell_scale, 512.0f);
  }
}

TEST_F(CellularRender, JitteredBlocksAreDeterministicAndDifferByGenerator) {
  std::vector<float> terrain(64 * 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) terrain[y * 64 + x] = 0.3f + 0.01f * x - 0.004f * y;
  auto run = [&](int generator) {
    Cellular3DParameters p = lattice(generator);
    p.width = 64;
    p.height = 48;
    p.cell_scale = 2.0f;
    p.jitter_x = p.jitter_y = p.jitter_z = 0.9f;
    p.inset = 0.05f;
    p.seed = 17;
    std::vector<float> heights = terrain, values(terrain.size());
    EXPECT_EQ(render(heights, values, p), 0);
    heights.insert(heights.end(), values.begin(), values.end());
    return heights;
  };
  const auto first = run(0);
  EXPECT_EQ(run(0), first);
  EXPECT_NE(run(1), first);
  for (std::size_t i = 0; i < terrain.size(); ++i) {
    ASSERT_TRUE(std::isfinite(first[i]));
    ASSERT_GE(first[i], 0.0f);
  }
}

// A CPU cuts the pixels of a tile over one column of cells together, a GPU
// one pixel an item: the bits must agree, whether cells span several pixels
// (blocks that start and end inside a tile, across and down) or lie several
// to a pixel, and a pixel keeps the top it found a layer later while others
// of its block search on.
TEST_F(CellularRender, GpuCutsPixelByPixelWithTheSameBits) {
  struct Case {
    const char* what;
    float cell_scale;
    float vertical_cells;
  };
  const Case cases[] = {{"10 pixels a cell", 8.0f, 8.0f}, {"3 cells a pixel", 240.0f, 8.0f}};
  const int w = 83, h = 61;
  std::vector<float> terrain(w * h), mask(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      terrain[y * w + x] = 0.5f + 0.3f * std::sin(0.11f * x) * std::cos(0.07f * y) +
                           0.15f * std::sin(1.7f * x + 2.3f * y);
      mask[y * w + x] = 0.5f + 0.5f * std::sin(0.3f * x + 0.2f * y);
    }
  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description("Cellular Test GPU")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cellular3DParameters p = lattice();
    p.width = w;
    p.height = h;
    p.extent_x = p.extent_y = p.extent_z = 1.0f;
    p.cell_scale = c.cell_scale;
    p.z_scale_numerator = c.vertical_cells;
    p.z_scale_denominator = c.cell_scale;
    p.jitter_x = p.jitter_y = p.jitter_z = 1.0f;
    p.inset = 0.1f;
    p.seed = 5;
    std::vector<float> on_cpu = terrain, cpu_values(terrain.size());
    ASSERT_EQ(render(on_cpu, cpu_values, p, mask.data()), 0);
    sycl::queue gpu_queue{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
    std::vector<float> on_gpu = terrain, gpu_values(terrain.size());
    const HostCallbacks table = TableA::table();
    ASSERT_EQ(Cellular3D_Render(&gpu_queue, on_gpu.data(), mask.data(), gpu_values.data(), &p, &table),
              0);
    EXPECT_EQ(on_gpu, on_cpu);
    EXPECT_EQ(gpu_values, cpu_values);
    EXPECT_NE(on_cpu, terrain);
  }
  hostsycl::restore_default_devices();
}

}  // namespace
