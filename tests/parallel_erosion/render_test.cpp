// Flow rendering: carving along a path and applying the averaged changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "erosion_harness.hpp"

namespace {

using namespace erosion_test;

constexpr std::size_t rows = 8;
constexpr std::size_t cols = 8;

struct Maps {
  std::vector<float> height = std::vector<float>(rows * cols, 5.0f);
  std::vector<float> sediment = std::vector<float>(rows * cols, 0.0f);
  std::vector<float> eroded = std::vector<float>(rows * cols, 0.0f);
  std::vector<int32_t> sum = std::vector<int32_t>(rows * cols, 0);
  std::vector<int32_t> count = std::vector<int32_t>(rows * cols, 0);
};

class ErosionRender : public ::testing::Test {
 protected:
  // k = horizontal_size / (cols * vertical_scale) = 1.
  Harness harness{erosion_defaults(cols, rows)};

  void SetUp() override {
    pe::ParallelErosion& node = *harness.node;
    node.parameters.strength = 1.0f;
    node.parameters.strength_blend = 1.0f;  // carve by strength * k * 0.15 alone
    node.parameters.slope_factor = 1.0f;
    node.context.limit_slope = 1.0f;
    node.context.low_slope = 0.0f;
    node.context.band_slope = 0.0f;
    node.context.level_strength = 1.0f;
  }

  // Renders the particles over the maps; returns the particles afterwards.
  std::vector<pe::Particle> render(std::vector<pe::Particle> particles, Maps& maps) {
    const sycl::range<1> n(particles.size());
    std::vector<uint32_t> list(particles.size());
    for (uint32_t i = 0; i < list.size(); ++i) list[i] = i;
    {
      // A zero-length buffer is not needed: an empty pass renders nothing.
      std::vector<pe::Particle> storage = particles;
      if (storage.empty()) storage.resize(1);
      if (list.empty()) list.resize(1);
      sycl::buffer<pe::Particle, 1> records{storage.data(), sycl::range<1>(storage.size())};
      sycl::buffer<uint32_t, 1> current{list.data(), sycl::range<1>(list.size())};
      auto height = make_buffer(rows, cols, maps.height);
      auto sediment = make_buffer(rows, cols, maps.sediment);
      auto eroded = make_buffer(rows, cols, maps.eroded);
      std::vector<pe::CellPass> packed(maps.sum.size());
      for (std::size_t i = 0; i < packed.size(); ++i)
        packed[i].change = pe::packed_change({maps.sum[i], maps.count[i]});
      auto changes = make_buffer(rows, cols, packed);
      pe::TouchedCellBuffer touched{sycl::range<1>(list.size() * pe::max_path_points)};
      harness.node->render_flow(records, current, n, height, changes, eroded, sediment, touched);
      maps.height = read_back(height);
      maps.sediment = read_back(sediment);
      maps.eroded = read_back(eroded);
      packed = read_back(changes);
      for (std::size_t i = 0; i < packed.size(); ++i) {
        maps.sum[i] = pe::unpacked_change(packed[i].change).sum;
        maps.count[i] = pe::unpacked_change(packed[i].change).count;
        EXPECT_EQ(packed[i].visits, 0u);  // the walk counted them, not the rendering
      }
      sycl::host_accessor r{records, sycl::read_only};
      for (std::size_t i = 0; i < particles.size(); ++i) particles[i] = r[i];
    }
    return particles;
  }
};

pe::Particle one_point(float height, bool settled, float rise) {
  pe::Particle p{};
  p.steps = 1;
  p.heights[0] = height;
  p.deltas[0] = rise;
  p.path[0] = sycl::float2(2.5f, 3.5f);  // row 3, column 2
  p.position = p.path[0];
  p.surface = height;
  p.prior_surface = height;
  p.settled = settled;
  p.stopped = settled;
  return p;
}

constexpr std::size_t cell = 3 * cols + 2;

TEST_F(ErosionRender, OnePointPathCarvesHalfWeighted) {
  Maps maps;
  const pe::Particle p = render({one_point(5.0f, false, 0.0f)}, maps)[0];
  // Carving depth t = strength * k * 0.15 = 0.15: the surface drops by it, the
  // particle picks it up as sediment, the end point passes half of it on.
  EXPECT_NEAR(p.surface, 4.85f, 1e-6f);
  EXPECT_NEAR(p.sediment, 0.15f, 1e-6f);
  EXPECT_EQ(p.prior_surface, 5.0f);
  EXPECT_EQ(p.lowered, 0.0f);
  EXPECT_NEAR(maps.height[cell], 5.0f - 0.075f, 1e-6f);
  EXPECT_NEAR(maps.eroded[cell], 0.075f, 1e-6f);
  EXPECT_EQ(maps.sediment[cell], 0.0f);
  for (std::size_t i = 0; i < rows * cols; ++i) {
    if (i != cell) {
      EXPECT_EQ(maps.height[i], 5.0f) << i;
    }
    EXPECT_EQ(maps.sum[i], 0);
    EXPECT_EQ(maps.count[i], 0);
  }
}

TEST_F(ErosionRender, ThreePointDescentCarvesThenFillsTheEnd) {
  // Path heights 3, 2, 1 along row 3 (columns 1, 2, 3); k = 1, no sediment
  // yet, carving by the level strength alone: t = 0.1 (target - base).
  //  j = 0: a5 = 12 * 0.2 = 2.4 is the target, base 1, t = 0.14, surface
  //         2.26, c = -0.74, end point: v = -0.37, sediment 0.74.
  //  j = 1: target a3 = 2, t = 0.1, surface 1.9, c = -0.1, inner point:
  //         v = 2c = -0.2 with count weight 2, sediment 0.84.
  //  j = 2: pit depth a5 - 1 = 0.6 is deposited (q = 1), surface 1.6,
  //         c = 0.6, v = 0.3, sediment 0.84 - 1.05 * 0.6 = 0.21.
  pe::ParallelErosion& node = *harness.node;
  node.parameters.strength_blend = 0.0f;
  node.context.level_strength = 0.1f;
  pe::Particle p{};
  p.steps = 3;
  const float heights[3] = {3.0f, 2.0f, 1.0f};
  for (int j = 0; j < 3; ++j) {
    p.heights[j] = heights[j];
    p.path[j] = sycl::float2(1.5f + static_cast<float>(j), 3.5f);
  }
  p.surface = 3.0f;
  p.prior_surface = 3.0f;
  Maps maps;
  const pe::Particle q = render({p}, maps)[0];
  EXPECT_NEAR(q.surface, 1.6f, 1e-5f);
  EXPECT_NEAR(q.prior_surface, 1.9f, 1e-5f);
  EXPECT_NEAR(q.sediment, 0.21f, 1e-5f);
  EXPECT_EQ(q.lowered, 0.0f);
  struct Cell {
    std::size_t index;
    float height, deposit, eroded;
  };
  const Cell cells[] = {{3 * cols + 1, 5.0f - 0.37f, 0.0f, 0.37f},
                        {3 * cols + 2, 5.0f - 0.1f, 0.0f, 0.1f},
                        {3 * cols + 3, 5.0f + 0.3f, 0.3f, 0.0f}};
  for (const Cell& c : cells) {
    EXPECT_NEAR(maps.height[c.index], c.height, 1e-5f) << c.index;
    EXPECT_NEAR(maps.sediment[c.index], c.deposit, 1e-5f) << c.index;
    EXPECT_NEAR(maps.eroded[c.index], c.eroded, 1e-5f) << c.index;
  }
}

TEST_F(ErosionRender, SettledParticlesOnlyPassOnTheirRise) {
  struct Case {
    float rise;
    float expected_height, expected_deposit;
  };
  for (const Case c : {Case{0.0f, 5.0f, 0.0f}, Case{0.3f, 5.3f, 0.3f}}) {
    Maps maps;
    render({one_point(5.0f, true, c.rise)}, maps);
    EXPECT_NEAR(maps.height[cell], c.expected_height, 1e-6f) << c.rise;
    EXPECT_NEAR(maps.sediment[cell], c.expected_deposit, 1e-6f) << c.rise;
    EXPECT_EQ(maps.eroded[cell], 0.0f);
  }
}

TEST_F(ErosionRender, ParticleWithoutStepsIsUnchanged) {
  Maps maps;
  pe::Particle p = one_point(5.0f, false, 0.0f);
  p.steps = 0;
  p.sediment = 0.7f;
  const pe::Particle q = render({p}, maps)[0];
  EXPECT_EQ(q.sediment, 0.7f);
  EXPECT_EQ(q.surface, 5.0f);
  for (float h : maps.height) EXPECT_EQ(h, 5.0f);
}

TEST_F(ErosionRender, ApplyRulesAverageAndSigns) {
  // Each cell reached in a pass is applied once with the mean of its
  // contributions, however many points reached it; the accumulators end empty.
  const pe::Particle carve = one_point(5.0f, false, 0.0f);  // contributes -0.075, weight 1
  const pe::Particle rise = one_point(5.0f, true, 0.1f);    // contributes +0.1, weight 1
  pe::Particle rises_three_times = rise;                     // one path, three points in the cell
  rises_three_times.steps = 3;
  for (int j = 0; j < 3; ++j) {
    rises_three_times.path[j] = rise.path[0];
    rises_three_times.heights[j] = 5.0f;
    rises_three_times.deltas[j] = 0.1f * static_cast<float>(j + 1);
  }
  struct Case {
    const char* name;
    std::vector<pe::Particle> particles;
    float deposit_before, eroded_before;
    float height_after, deposit_after, eroded_after;
  };
  const Case cases[] = {
      {"lowering: 0.95 of it off the deposit", {carve}, 0.5f, 0.0f, 4.925f, 0.5f - 0.07125f, 0.075f},
      {"raising: deposit grows, eroded kept", {rise, rise}, 0.5f, 0.3f, 5.1f, 0.6f, 0.3f},
      {"deposit never below 0", {carve}, 0.01f, 0.0f, 4.925f, 0.0f, 0.075f},
      {"one path, mean of its points", {rises_three_times}, 0.0f, 0.0f, 5.2f, 0.2f, 0.0f},
      {"no contribution: untouched", {}, 0.5f, 0.3f, 5.0f, 0.5f, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Maps maps;
    maps.sediment[cell] = c.deposit_before;
    maps.eroded[cell] = c.eroded_before;
    render(c.particles, maps);
    EXPECT_NEAR(maps.height[cell], c.height_after, 1e-6f);
    EXPECT_NEAR(maps.sediment[cell], c.deposit_after, 1e-6f);
    EXPECT_NEAR(maps.eroded[cell], c.eroded_after, 1e-6f);
    for (std::size_t i = 0; i < rows * cols; ++i) {
      EXPECT_EQ(maps.sum[i], 0) << i;
      EXPECT_EQ(maps.count[i], 0) << i;
    }
  }
}

TEST_F(ErosionRender, HugeChangesSaturateInsteadOfWrapping) {
  // Two contributions beyond the fixed-point range on one cell: the sum clamps
  // at the int32 limit, so the cell rises by at most 256 / count.
  Maps maps;
  pe::Particle a = one_point(5.0f, true, 1e6f);
  pe::Particle b = a;
  const auto out = render({a, b}, maps);
  (void)out;
  EXPECT_GT(maps.height[cell], 5.0f);
  EXPECT_LE(maps.height[cell], 5.0f + 128.0f);
  EXPECT_EQ(maps.sum[cell], 0);
}

}  // namespace
