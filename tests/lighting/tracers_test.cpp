// Ray-traced shadows and ambient occlusion through Shade: sweep coverage,
// hand-worked occluders, the hybrid pyramid and determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "lighting/lighting.hpp"
#include "lighting_fixtures.hpp"

namespace {

using lighting_test::CpuQueue;
using test_records::lighting_defaults;

LightingParameters shadow_record(int32_t w, int32_t h, sycl::float3 sun, int32_t samples) {
  LightingParameters p = lighting_defaults(w, h);
  p.sun_light = 1;
  p.sun_shadows = 1;
  p.sun_direction[0] = sun.x();
  p.sun_direction[1] = sun.y();
  p.sun_direction[2] = sun.z();
  p.sun_samples = samples;
  p.sun_angular_size = 4.0f;
  return p;
}

// On flat ground every ray reaches every cell exactly once: a cell visited
// twice would count 2, a cell missed less than 1.
TEST(Shadows, FlatGroundEveryCellOncePerRay) {
  CpuQueue queue;
  const struct {
    int32_t w, h;
  } sizes[] = {{8, 8}, {7, 5}, {5, 9}, {1, 1}, {1, 6}, {6, 1}, {33, 17}};
  const sycl::float3 suns[] = {{1, 0, 1},     {-1, 0, 1},        {0, 1, 1},
                               {0, -1, 1},    {1, 1, 1},         {-1, 1, 0.5f},
                               {-0.3f, 0.8f, 0.5f}, {0, 0, 1},   {1e-30f, 0, 1}};
  for (const auto& s : sizes)
    for (const sycl::float3& sun : suns)
      for (int32_t samples : {0, 3, -8, 18}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " sun " << sun.x() << ","
                                        << sun.y() << "," << sun.z() << " samples " << samples);
        const std::vector<float> flat(static_cast<size_t>(s.w) * s.h, 2.0f);
        const auto r =
            lighting_test::shade(queue.handle(), flat, shadow_record(s.w, s.h, sun, samples));
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(lighting_test::all_equal(r.shadow, 1.0f));
      }
}

// Every ray count: the fraction is count / R, exactly 1 where every ray
// arrives (61 and 397 rays, as 4 and 11 samples give, once came to 1 - 2^-24).
TEST(Shadows, FlatGroundFullyLitWithEveryRayCount) {
  CpuQueue queue;
  const std::vector<float> flat(9 * 7, 2.0f);
  for (int32_t samples = -8; samples <= 17; ++samples) {
    const auto r =
        lighting_test::shade(queue.handle(), flat, shadow_record(9, 7, {0.3f, -0.5f, 0.8f}, samples));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(lighting_test::all_equal(r.shadow, 1.0f)) << samples << " samples";
  }
}

// Flat ground is lit by any sun above the horizon, however high the ground
// and however low the sun. Over 16 x 16 cells of 4000 units with a height
// scale of 500 a cell is 0.5 stored units long, so a sun at z = 1e-5 rises
// 5e-6 a cell: below the spacing of the heights from about 64 on.
TEST(Shadows, FlatGroundLitBySunsJustAboveTheHorizon) {
  CpuQueue queue;
  const float heights[] = {0.0f, 2.0f, 1000.1f, -1000.1f, 3.0e5f, 1.0e30f, -3.0e38f, 3.0e38f};
  const struct {
    sycl::float3 sun;
    int32_t samples;
    float disc;
  } suns[] = {
      {{1, 0.3f, 1e-5f}, 0, 0.0f},        // one ray
      {{1, 0.3f, 1e-5f}, 3, 0.0f},        // rings of a point sun, jittered starts
      {{-0.2f, 1, 1e-5f}, 2, 1e-4f},      // a disc well above the horizon
      {{0.5f, -1, 1e-30f}, -8, 4.0f},     // fixed pattern: every ray along the sun
      {{-0.7f, -0.7f, 1e-38f}, -4, 0.0f}, // diagonal
      {{-1, -0.4f, 1e-45f}, 0, 0.0f},     // the rise per cell underflows
  };
  for (const float height : heights)
    for (const auto& c : suns) {
      SCOPED_TRACE(testing::Message() << "height " << height << " sun " << c.sun.x() << ","
                                      << c.sun.y() << "," << c.sun.z() << " samples "
                                      << c.samples);
      LightingParameters p = shadow_record(16, 16, c.sun, c.samples);
      p.world_size = 4000.0f;
      p.height_scale = 500.0f;
      p.sun_angular_size = c.disc;
      const std::vector<float> flat(16 * 16, height);
      const auto r = lighting_test::shade(queue.handle(), flat, p);
      ASSERT_EQ(r.status, 0);
      EXPECT_TRUE(lighting_test::all_equal(r.shadow, 1.0f));
    }
}

TEST(Shadows, FlatGroundSunBelowTheHorizonIsDark) {
  CpuQueue queue;
  // On the horizon, or below it by less than a float can hold per cell: the
  // ray grazes the ground, and touching counts as shadow.
  for (const sycl::float3 sun : {sycl::float3(1, 0.2f, -0.3f), sycl::float3(0, 0, -1),
                                 sycl::float3(0.5f, -1, 0), sycl::float3(1, 0.3f, -1e-45f)}) {
    const std::vector<float> flat(6 * 4, 0.0f);
    const auto r = lighting_test::shade(queue.handle(), flat, shadow_record(6, 4, sun, -4));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(lighting_test::all_equal(r.shadow, 0.0f));
  }
}

// A peak of 10 on flat ground, sun along +x at slope 1/2: the light falls
// along -x losing 0.5 per cell, so the four cells west of the peak in its
// row stay dark (10 - 0.5 k > 0), and every other cell, the peak included,
// is lit.
TEST(Shadows, OnePeakShadesItsFarSide) {
  CpuQueue queue;
  const struct {
    sycl::float3 sun;
    int dx, dy;  // direction from the peak to its shadow
  } cases[] = {{{1, 0, 0.5f}, -1, 0}, {{-1, 0, 0.5f}, 1, 0}, {{0, 1, 0.5f}, 0, -1},
               {{0, -1, 0.5f}, 0, 1}};
  for (const auto& c : cases) {
    std::vector<float> field(9 * 9, 0.0f);
    field[4 * 9 + 4] = 10.0f;
    const auto r = lighting_test::shade(queue.handle(), field, shadow_record(9, 9, c.sun, 0));
    ASSERT_EQ(r.status, 0);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) {
        bool dark = false;
        for (int k = 1; k <= 4; ++k) dark |= (x == 4 + k * c.dx && y == 4 + k * c.dy);
        EXPECT_EQ(r.shadow[y * 9 + x], dark ? 0.0f : 1.0f) << x << "," << y;
      }
  }
}

// A peak of 5, sun along +x falling 5/3 a cell, rounded up or down: three
// cells west the ray meets the ground where the rounded drop ties with the
// rise, and the exact values decide (AboveRay below), in the sweep as well.
TEST(Shadows, RayMeetingTheGroundInARoundingTieIsDecidedExactly) {
  CpuQueue queue;
  const struct {
    float fall;  // per cell
    bool third_cell_lit;
  } cases[] = {{0x1.aaaaacp+0f, true}, {0x1.aaaaaap+0f, false}};
  for (const auto& c : cases) {
    std::vector<float> field(9 * 9, 0.0f);
    field[4 * 9 + 4] = 5.0f;
    const auto r = lighting_test::shade(queue.handle(), field, shadow_record(9, 9, {1, 0, c.fall}, 0));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.shadow[4 * 9 + 3], 0.0f);
    EXPECT_EQ(r.shadow[4 * 9 + 2], 0.0f);
    EXPECT_EQ(r.shadow[4 * 9 + 1], c.third_cell_lit ? 1.0f : 0.0f) << c.fall;
    EXPECT_EQ(r.shadow[4 * 9 + 0], 1.0f);
  }
}

TEST(Shadows, SunStraightUpLightsEveryCell) {
  CpuQueue queue;
  const std::vector<float> rough = lighting_test::rough_terrain(12, 12, 20.0f);
  for (int32_t samples : {0, -4, -8}) {
    const auto r =
        lighting_test::shade(queue.handle(), rough, shadow_record(12, 12, {0, 0, 1}, samples));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(lighting_test::all_equal(r.shadow, 1.0f)) << samples;
  }
}

// A ray table entry with a NaN on either horizontal axis (a sun disc ring
// built from a huge direction can hold one) marches like a vertical ray:
// along the rows, one cell a step, occluded by nothing. A NaN on the minor
// axis once gave an undefined step and a march outside the field.
TEST(SweepLine, NonFiniteHorizontalPartMarchesAlongTheRows) {
  const float nan = std::nanf("");
  const struct {
    const char* name;
    sycl::float3 d;
  } cases[] = {
      {"NaN x, y major", {nan, 1.0f, 1.0f}},   {"NaN y, x major", {1.0f, nan, 1.0f}},
      {"NaN x, y zero", {nan, 0.0f, 1.0f}},    {"both NaN", {nan, nan, 1.0f}},
      {"infinite x", {-INFINITY, 1.0f, 1.0f}}, {"infinite y", {0.5f, INFINITY, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const lighting::SweepLine s = lighting::sweep_line(c.d, sycl::float2(0.5f, 0.5f), 3, 7, 5, 1.0f);
    EXPECT_EQ(s.sx, 65536);
    EXPECT_EQ(s.sy, 0);
    EXPECT_EQ(s.lines, 5);
    EXPECT_EQ(s.steps, 7);
    EXPECT_EQ(s.x0, 32768);
    EXPECT_EQ(s.y0, (3 << 16) + 32768);
    EXPECT_TRUE(std::isinf(s.dh));
  }
}

// The ray leaves `ground` and falls dh a step; the terrain after `steps`
// steps must stand strictly above it. Where steps x dh rounds to the rise
// itself, the exact values decide: 0x1.aaaaacp+0 x 3 is just above 5 and
// 0x1.aaaaaap+0 x 3 just below.
TEST(AboveRay, DecidesExactlyWhereRoundingTies) {
  const struct {
    const char* name;
    float terrain, ground;
    int32_t steps;
    float dh;
    bool above;
  } cases[] = {
      {"flat, rise below the spacing", 1000.1f, 1000.1f, 1, -5e-6f, true},
      {"flat, smallest rise", 3.0e38f, 3.0e38f, 1, -0x1p-149f, true},
      {"flat, horizontal ray", 7.0f, 7.0f, 4, 0.0f, false},
      {"flat, horizontal ray of negative zero", 7.0f, 7.0f, 4, -0.0f, false},
      {"terrain on the ray", 0.0f, 1.0f, 2, -0.5f, false},
      {"ray passes just under", 0.0f, 5.0f, 3, -0x1.aaaaacp+0f, true},
      {"ray passes just over", 0.0f, 5.0f, 3, -0x1.aaaaaap+0f, false},
      {"rising ray over flat ground", 2.0f, 2.0f, 1, 0x1p-149f, false},
      {"not a number", NAN, 1.0f, 1, -1.0f, false},
      {"ray of no slope", 1.0f, 0.0f, 1, NAN, false},
      {"light from straight above", -1.0e30f, 1.0e30f, 2, -INFINITY, true},
      {"light from straight below", 1.0e30f, -1.0e30f, 2, INFINITY, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lighting::above_ray(c.terrain, c.ground, c.steps, c.dh), c.above) << c.name;

  // Near ties at random against long double arithmetic, exact at these sizes.
  uint32_t state = 12345u;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;  // 24 bits
  };
  for (int i = 0; i < 200000; ++i) {
    const float ground = static_cast<float>(next()) * 0x1p-14f - 512.0f;
    const int32_t steps = 1 + static_cast<int32_t>(next() % 64u);
    const float dh = static_cast<float>(next()) * -0x1p-23f + 0.25f;
    float terrain = ground + static_cast<float>(steps) * dh;
    const int32_t ulps = static_cast<int32_t>(next() % 7u) - 3;
    for (int32_t k = 0; k < std::abs(ulps); ++k)
      terrain = std::nextafter(terrain, ulps > 0 ? INFINITY : -INFINITY);
    using Exact = long double;
    const bool exact = Exact{terrain} - Exact{ground} > static_cast<Exact>(steps) * Exact{dh};
    ASSERT_EQ(lighting::above_ray(terrain, ground, steps, dh), exact)
        << std::hexfloat << terrain << " " << ground << " " << steps << " " << dh;
  }
}

// An occlusion term as an integer count: truncated towards zero, clamped at
// both ends of the int range, NaN as nothing.
TEST(SaturatingInt, TruncatesClampsAndDropsNaN) {
  const struct {
    float value;
    int32_t expected;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {2.75f, 2},
      {-2.75f, -2},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
      {2147483648.0f, 2147483520},
      {INFINITY, 2147483520},
      {-2147483648.0f, INT32_MIN},
      {-4294967296.0f, INT32_MIN},
      {-INFINITY, INT32_MIN},
      {NAN, 0},
      {-NAN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lighting::saturating_int(c.value), c.expected) << c.value;
}

LightingParameters occlusion_record(int32_t w, int32_t h, int32_t quality) {
  LightingParameters p = lighting_defaults(w, h);
  p.ambient_light = 1;
  p.ambient_occlusion = 1;
  p.ao_quality = quality;
  p.hybrid_ao_quality = quality;
  return p;
}

// On flat ground (normals straight up) every direction above the horizon
// reaches every cell once and adds trunc(dz 2^18).
TEST(AmbientOcclusion, FlatGroundSumsTheUpperDirections) {
  CpuQueue queue;
  for (int32_t quality : {0, 2}) {
    const lighting::AmbientRays rays = lighting::ambient_rays(quality);
    int32_t sum = 0;
    for (const sycl::float3& d : rays.table.directions)
      if (d.z() > 0.0f) sum += static_cast<int32_t>(d.z() * 262144.0f);
    const float expected =
        static_cast<float>(sum) * (0x1p-16f / static_cast<float>(rays.generated));
    // At 1e7 the heights lie 1 apart, more than the rays fall per cell.
    for (const float height : {1.0f, 1.0e7f})
      for (const auto size : {sycl::int2(8, 8), sycl::int2(9, 4)}) {
        const std::vector<float> flat(static_cast<size_t>(size.x()) * size.y(), height);
        const auto r = lighting_test::shade(queue.handle(), flat,
                                            occlusion_record(size.x(), size.y(), quality));
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(lighting_test::all_equal(r.occlusion, expected))
            << quality << " at " << height;
      }
  }
}

TEST(AmbientOcclusion, PitIsDarkerThanPlain) {
  CpuQueue queue;
  std::vector<float> field(11 * 11, 0.0f);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 11; ++x)
      if (std::abs(x - 5) <= 1 && std::abs(y - 5) <= 1) field[y * 11 + x] = -20.0f;
  const auto r = lighting_test::shade(queue.handle(), field, occlusion_record(11, 11, 2));
  ASSERT_EQ(r.status, 0);
  EXPECT_LT(r.occlusion[5 * 11 + 5], 0.5f * r.occlusion[0]);
}

// With fewer than two levels the pyramid is the top alone: the same trace
// as the direct pass, to the bit.
TEST(HybridOcclusion, FewerThanTwoLevelsEqualsTheDirectPass) {
  CpuQueue queue;
  const std::vector<float> rough = lighting_test::rough_terrain(16, 12, 6.0f);
  LightingParameters direct = occlusion_record(16, 12, 2);
  const auto expected = lighting_test::shade(queue.handle(), rough, direct);
  ASSERT_EQ(expected.status, 0);
  for (int32_t levels : {1, 0, -5, INT32_MIN}) {
    LightingParameters hybrid = direct;
    hybrid.hybrid_ao = 1;
    hybrid.ao_quality = 0;  // ignored with hybrid_ao: hybrid_ao_quality applies
    hybrid.hybrid_ao_levels = levels;
    const auto r = lighting_test::shade(queue.handle(), rough, hybrid);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.occlusion, expected.occlusion) << levels;
  }
}

// Flat ground: every level traces the same constant, the upsampling keeps
// it and the top correction is exactly 1, so only the cap at 1 acts.
TEST(HybridOcclusion, FlatGroundKeepsTheCoarseValue) {
  CpuQueue queue;
  const std::vector<float> flat(16 * 16, 0.0f);
  const auto direct = lighting_test::shade(queue.handle(), flat, occlusion_record(16, 16, 1));
  LightingParameters p = occlusion_record(16, 16, 1);
  p.hybrid_ao = 1;
  p.hybrid_ao_levels = 3;
  const auto r = lighting_test::shade(queue.handle(), flat, p);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(lighting_test::all_equal(r.occlusion, std::fmin(direct.occlusion[0], 1.0f)));
}

TEST(HybridOcclusion, OddSizesAndTooManyLevelsStayInside) {
  CpuQueue queue;
  const struct {
    int32_t w, h, levels;
  } cases[] = {{15, 9, 3}, {15, 9, 40}, {7, 2, 5}, {1, 1, 4}, {33, 5, 3}};
  for (const auto& c : cases) {
    const std::vector<float> rough = lighting_test::rough_terrain(c.w, c.h, 4.0f);
    LightingParameters p = occlusion_record(c.w, c.h, 1);
    p.hybrid_ao = 1;
    p.hybrid_ao_levels = c.levels;
    const auto r = lighting_test::shade(queue.handle(), rough, p);
    ASSERT_EQ(r.status, 0);
    for (float v : r.occlusion) {
      EXPECT_TRUE(std::isfinite(v));
      EXPECT_LE(v, 1.0f);
      EXPECT_GE(v, 0.0f);
    }
  }
}

TEST(Shade, RepeatedCallsGiveTheSameBits) {
  CpuQueue queue;
  const std::vector<float> rough = lighting_test::rough_terrain(24, 20, 8.0f);
  LightingParameters p = shadow_record(24, 20, {0.4f, -0.7f, 0.6f}, 3);
  p.ambient_light = 1;
  p.ambient_occlusion = 1;
  p.ao_quality = 2;
  for (int32_t hybrid : {0, 1}) {
    p.hybrid_ao = hybrid;
    p.hybrid_ao_levels = 3;
    const auto a = lighting_test::shade(queue.handle(), rough, p);
    const auto b = lighting_test::shade(queue.handle(), rough, p);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.shadow, b.shadow);
    EXPECT_EQ(a.occlusion, b.occlusion);
    EXPECT_EQ(a.light_g, b.light_g);
  }
}

}  // namespace
