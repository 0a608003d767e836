// Host formulas of the dune step and the device functions of saltation,
// avalanching and the bilinear splat, on small hand-checked fixtures.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "dunes/arrakis.hpp"

namespace {

using namespace arrakis;

TEST(DuneFormulas, StepCountFromDuration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float duration;
    int steps;
  } cases[] = {{0.001f, 3}, {0.0f, 0},     {-1.0f, 0},         {nan, 0},
               {1.0f, 2560}, {1e-9f, 1},   {1e30f, INT_MAX},   {std::numeric_limits<float>::infinity(), INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(step_count(c.duration), c.steps) << c.duration;
}

TEST(DuneFormulas, IterationCountTruncates) {
  struct Case {
    float count;
    int whole;
  } cases[] = {{0.5f, 0}, {2.9f, 2}, {-3.0f, 0}, {2147483648.0f, INT_MAX}, {16777216.0f, 16777216}};
  for (const Case& c : cases) EXPECT_EQ(iteration_count(c.count), c.whole) << c.count;
}

TEST(DuneFormulas, UnitRiseAndTalusThreshold) {
  DuneParameters p{};
  p.world_size = 512.0f;
  p.height_scale = 2.0f;
  p.repose_angle = 0.0f;
  StepScalars s = step_scalars(p, 64);  // 512 / (2 x 64)
  EXPECT_FLOAT_EQ(s.unit_rise, 4.0f);
  EXPECT_FLOAT_EQ(s.inverse_unit_rise, 0.25f);
  EXPECT_EQ(s.talus_threshold, 0.0f);
  p.repose_angle = 45.0f;  // atan(pi / 4) in radians, times g
  s = step_scalars(p, 64);
  EXPECT_NEAR(s.talus_threshold, 0.66577375 * 4.0, 1e-5);
}

TEST(DuneCells, PositionsBecomeIndicesInsideTheGrid) {
  struct Case {
    float coordinate;
    std::uint32_t extent;
    std::uint32_t index;
  } cases[] = {{3.7f, 10, 3},  {0.0f, 10, 0},  {10.0f, 10, 9},  // u = 1.0 start on the far edge
               {-0.5f, 10, 0}, {1e30f, 10, 9}, {std::numeric_limits<float>::quiet_NaN(), 10, 0}};
  for (const Case& c : cases) EXPECT_EQ(axis_cell(c.coordinate, c.extent), c.index) << c.coordinate;
}

TEST(DuneCells, MovesWrapAroundTheGrid) {
  // wrap_axis receives p + step + extent.
  struct Case {
    float shifted;
    float extent;
    float wrapped;
  } cases[] = {{12.5f, 10.0f, 2.5f}, {9.5f, 10.0f, 9.5f}, {10.0f, 10.0f, 0.0f},
               // hops longer than a small level: one fmod, then once more when negative
               {25.0f, 10.0f, 5.0f}, {-3.5f, 10.0f, 6.5f}, {-20.0f, 10.0f, 0.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(wrap_axis(c.shifted, c.extent), c.wrapped) << c.shifted;
  EXPECT_GE(wrap_axis(-1e-9f, 10.0f), 0.0f);
  EXPECT_LT(axis_cell(wrap_axis(-1e-9f, 10.0f), 10), 10u);
}

// Unit-direction steps take the branch-free wrap: it must give wrap_move's
// bits for every position inside the grid, on small, wide and very wide
// axes (where p + step + extent rounds), right up to the far edge and for
// steps just longer than 1, a NaN step included.
TEST(DuneCells, ShortMovesWrapAsAnyMove) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float longest = 1.0f + 0x1p-22f;
  const float steps[] = {0.0f, -0.0f, 1.0f, -1.0f, longest, -longest, 0.3f, -0.7f, 1e-30f, -1e-30f, nan};
  for (const std::uint32_t extent : {2u, 3u, 37u, 512u, 16777215u, 16777217u, 1000000007u}) {
    const GridSize size = grid_size(extent, 2u);
    const float e = size.extent.x();
    const float far = std::nextafter(e, 0.0f);
    const float positions[] = {0.0f, 1e-30f, 0.5f, std::nextafter(1.0f, 0.0f), 1.0f, 0.5f * e, e - 1.0f,
                               std::nextafter(e - 1.0f, e), std::nextafter(far, 0.0f), far};
    auto expect_same = [&](float p, float step) {
      const sycl::float2 from(p, 0.5f);
      const sycl::float2 move(step, 0.0f);
      const float expected = wrap_move(from, move, size).x();
      const float got = wrap_move_short(from, move, size).x();
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
          << "extent " << extent << " p " << p << " step " << step;
    };
    for (const float p : positions)
      for (const float step : steps) expect_same(p, step);
    // The far edge: positions within a few cells of it, steps of every size.
    std::mt19937 random(extent);
    std::uniform_real_distribution<float> near_edge(std::max(0.0f, e - 4.0f), e);
    std::uniform_real_distribution<float> any_step(-longest, longest);
    for (int k = 0; k < 2000; ++k) expect_same(std::min(near_edge(random), far), any_step(random));
  }
}

// ---- bilinear splat ------------------------------------------------------------

std::vector<float> splat(std::uint32_t w, std::uint32_t h, float x, float y, float amount) {
  std::vector<float> field(w * h, 0.0f);
  atomic_add_bilinear(field.data(), sycl::uint2(w, h), sycl::float2(x, y), amount);
  return field;
}

TEST(BilinearSplat, CentresCornersAndBorders) {
  struct Case {
    float x, y;
    std::vector<float> expected;  // 3 x 3 grid
  } cases[] = {
      {1.5f, 1.5f, {0, 0, 0, 0, 8, 0, 0, 0, 0}},        // a cell centre
      {1.0f, 1.0f, {2, 2, 0, 2, 2, 0, 0, 0, 0}},        // a corner: four quarters
      {2.5f, 1.0f, {0, 0, 4, 0, 0, 4, 0, 0, 0}},        // right column, between rows
      {-4.0f, -4.0f, {8, 0, 0, 0, 0, 0, 0, 0, 0}},      // beyond the border: clamped
      {9.0f, 2.9f, {0, 0, 0, 0, 0, 0, 0, 0, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(splat(3, 3, c.x, c.y, 8.0f), c.expected) << c.x << "," << c.y;
}

TEST(BilinearSplat, WeightsSumToOne) {
  for (float x : {0.1f, 0.77f, 3.3f, 6.99f})
    for (float y : {0.5f, 2.21f, 4.9f}) {
      const std::vector<float> f = splat(7, 5, x, y, 1.0f);
      EXPECT_NEAR(std::accumulate(f.begin(), f.end(), 0.0), 1.0, 1e-6) << x << "," << y;
    }
  // A NaN position still lands inside the grid.
  EXPECT_NO_FATAL_FAILURE(splat(3, 3, std::nanf(""), 1.0f, 1.0f));
}

// ---- avalanche -------------------------------------------------------------------

// Runs an avalanche sweep over every cell of a w x h surface with the given
// sand (outflows first, then what every cell receives) and returns
// sand_delta.
std::vector<float> sweep(const std::vector<float>& surface, const std::vector<float>& sand,
                         std::uint32_t w, std::uint32_t h, float threshold, bool halve) {
  std::vector<float> out(w * h), total(w * h), delta(w * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Outflow o = avalanche_outflow(x, y, surface.data(), w, h, surface[y * w + x], threshold, halve,
                                          sand[y * w + x]);
      out[y * w + x] = o.out;
      total[y * w + x] = o.total;
    }
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      delta[y * w + x] = avalanche_inflow(x, y, surface.data(), out.data(), total.data(), w, h, threshold);
  return delta;
}

TEST(Avalanche, SingleLowerNeighbourGetsHalfTheDrop) {
  // 2 x 1: the left cell is 4 above the right one.
  struct Case {
    float threshold;
    bool halve;
    float sand;
    float moved;
  } cases[] = {
      {0.0f, false, 10.0f, 2.0f},   // s / 2
      {0.0f, true, 10.0f, 1.0f},    // s / 4
      {0.0f, false, 0.5f, 0.5f},    // limited by the sand
      {1.0f, false, 10.0f, 1.8f},   // q = s - 0.4 T = 3.6, out = q / 2
      {4.0f, false, 10.0f, 0.0f},   // drop not above the threshold
  };
  for (const Case& c : cases) {
    const std::vector<float> delta = sweep({4.0f, 0.0f}, {c.sand, 0.0f}, 2, 1, c.threshold, c.halve);
    EXPECT_FLOAT_EQ(delta[0], -c.moved) << c.threshold << " " << c.halve;
    EXPECT_FLOAT_EQ(delta[1], c.moved) << c.threshold << " " << c.halve;
  }
}

TEST(Avalanche, SharesFollowDropsAndDiagonalWeight) {
  // 3 x 3, centre 2 above everything: edge drops 2, diagonal 1.4142.
  std::vector<float> surface(9, 0.0f);
  surface[4] = 2.0f;
  const std::vector<float> delta = sweep(surface, std::vector<float>(9, 100.0f), 3, 3, 0.0f, false);
  const double edge = 2.0, diagonal = 2.0 * 0.7071;
  const double total = 4 * edge + 4 * diagonal;
  const double out = edge * total / (edge + total);  // M S / (M + S)
  EXPECT_NEAR(delta[4], -out, 1e-5);
  for (int c : {1, 3, 5, 7}) EXPECT_NEAR(delta[c], out * edge / total, 1e-5) << c;
  for (int c : {0, 2, 6, 8}) EXPECT_NEAR(delta[c], out * diagonal / total, 1e-5) << c;
  EXPECT_NEAR(std::accumulate(delta.begin(), delta.end(), 0.0), 0.0, 1e-5);
}

// A drop of a few denormals: 1 / total overflows, so q x out x (1 / total)
// would be 0 x infinity (NaN) or an infinity. The lone lower neighbour gets
// the whole outflow: half the share, limited by the sand (negative sand
// flows back).
TEST(Avalanche, DenormalDropsMoveFiniteAmounts) {
  const float drop = 4e-45f;
  const float q = 0.4f * drop + 0.6f * drop;  // the share with T = 0
  struct Case {
    float sand;
    float moved;
  } cases[] = {{0.0f, 0.0f}, {-1.0f, -1.0f}, {1.0f, q / (q / q + 1.0f)}};
  for (const Case& c : cases) {
    const std::vector<float> delta = sweep({drop, 0.0f}, {c.sand, 0.0f}, 2, 1, 0.0f, false);
    EXPECT_EQ(delta[0], -c.moved) << c.sand;
    EXPECT_EQ(delta[1], c.moved) << c.sand;
  }
}

TEST(Avalanche, FlatOrLowestCellsGiveNothing) {
  const std::vector<float> flat(12, 3.0f);
  for (float v : sweep(flat, std::vector<float>(12, 1.0f), 4, 3, 0.0f, false)) EXPECT_EQ(v, 0.0f);
  // A pit: only its neighbours flow, into it; border cells see only cells inside.
  std::vector<float> pit(9, 1.0f);
  pit[4] = 0.0f;
  const std::vector<float> delta = sweep(pit, std::vector<float>(9, 1.0f), 3, 3, 0.0f, false);
  EXPECT_GT(delta[4], 0.0f);
  EXPECT_NEAR(std::accumulate(delta.begin(), delta.end(), 0.0), 0.0, 1e-6);
}

// ---- saltation -------------------------------------------------------------------

TEST(Saltation, FlatExposedFieldHopsSixteenTimesDownwind) {
  const std::uint32_t w = 40, h = 8;
  const std::vector<float> exposure(w * h, 1.0f), dir_x(w * h, 1.0f), dir_y(w * h, 0.0f);
  // The cell's random values: hop length, jitter, start and long-hop factor.
  const std::uint32_t x = 3, y = 4, iteration = 2;
  HashRandom random(y * w + x + w * h * iteration);
  float u[6];
  for (float& v : u) v = random.next_float();
  const float length = 0.4f + 0.6f * u[0];
  const sycl::float2 jitter = 0.25f * sycl::normalize(sycl::float2(u[1] - 0.5f, u[2] - 0.5f));
  const double end_x = std::fmod(x + 0.99 * u[3] + 16.0 * (length + jitter.x()) + 4 * w, w);
  const double end_y = std::fmod(y + 0.99 * u[4] + 16.0 * jitter.y() + 4 * h, h);

  std::vector<float> delta(w * h, 0.0f);
  saltation(x, y, exposure.data(), delta.data(), sycl::uint2(w, h), sycl::float2(w, h), 1.0f,
            iteration, dir_x.data(), dir_y.data());
  double moved = 0.0, mx = 0.0, my = 0.0;
  for (std::uint32_t c = 0; c < w * h; ++c) {
    if (c == y * w + x) continue;
    moved += delta[c];
    mx += delta[c] * ((c % w) + 0.5);
    my += delta[c] * ((c / w) + 0.5);
  }
  EXPECT_NEAR(delta[y * w + x], -1.0f, 1e-6f);  // nothing lands back on the origin
  EXPECT_NEAR(moved, 1.0, 1e-5);
  // The splat's centre of mass is the landing point (away from the borders).
  EXPECT_NEAR(mx, end_x, 1e-3);
  EXPECT_NEAR(my, end_y, 1e-3);
}

TEST(Saltation, ShelteredStartStopsAfterOneStretchedHop) {
  const std::uint32_t w = 64, h = 4;
  std::vector<float> exposure(w * h, 0.0f);
  const std::vector<float> dir_x(w * h, 1.0f), dir_y(w * h, 0.0f);
  std::vector<float> delta(w * h, 0.0f);
  saltation(0, 1, exposure.data(), delta.data(), sycl::uint2(w, h), sycl::float2(w, h), 2.0f, 0,
            dir_x.data(), dir_y.data());
  HashRandom random(1 * w);
  float u[6];
  for (float& v : u) v = random.next_float();
  const float length = 0.4f + 0.6f * u[0];
  const sycl::float2 jitter = 0.25f * sycl::normalize(sycl::float2(u[1] - 0.5f, u[2] - 0.5f));
  const double end_x = 0.99 * u[3] + (length + jitter.x()) * 20.0 * u[5];
  double mx = 0.0, moved = 0.0;
  for (std::uint32_t c = 0; c < w * h; ++c) {
    if (c == w) continue;
    moved += delta[c];
    mx += delta[c] * ((c % w) + 0.5);
  }
  EXPECT_NEAR(moved + delta[w], 0.0, 1e-5);
  EXPECT_NEAR(mx / moved, end_x, 1e-3);
}

TEST(Saltation, SmallGridsKeepLongHopsInside) {
  // Stretched hops of up to 25 cells on a 3 x 3 level must still land inside.
  const std::uint32_t w = 3, h = 3;
  const std::vector<float> exposure(w * h, 0.0f), dir_x(w * h, -1.0f), dir_y(w * h, -1.0f);
  for (std::uint32_t iteration = 0; iteration < 50; ++iteration) {
    std::vector<float> delta(w * h, 0.0f);
    saltation(1, 1, exposure.data(), delta.data(), sycl::uint2(w, h), sycl::float2(w, h), 1.0f,
              iteration, dir_x.data(), dir_y.data());
    EXPECT_NEAR(std::accumulate(delta.begin(), delta.end(), 0.0), 0.0, 1e-6) << iteration;
  }
}

}  // namespace
