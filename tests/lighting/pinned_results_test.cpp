// Pinned results of the ray passes through both exports: rough terrain, odd
// sizes, rays along either axis and both signs, fields wide enough that the
// 16.16 positions no longer convert to floats exactly, and sizes that leave a
// partial work-group or a single line. A change of any bit changes a hash.
// Every instruction-set level of the kernels this processor can run must
// give them too.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "lighting_fixtures.hpp"
#include "support/each_instruction_set.hpp"
#include "support/float_hash.hpp"

namespace {

using lighting_test::CpuQueue;
using test_records::lighting_defaults;

using test_support::fnv1a;

struct ShadeCase {
  const char* name;
  int32_t w, h;
  float sun[3];
  int32_t sun_samples;  // sun rays: 0 one, 3 three rings, -8 the fixed pattern
  int32_t ao_quality;   // -1: no occlusion
  int32_t hybrid_levels;  // 0: direct occlusion
  uint32_t hash;        // of shadow, occlusion and light_g one after another
};

void PrintTo(const ShadeCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> shade_images(const CpuQueue& queue, const ShadeCase& c) {
  LightingParameters p = lighting_defaults(c.w, c.h);
  p.sun_light = 1;
  p.sun_shadows = 1;
  for (int i = 0; i < 3; ++i) p.sun_direction[i] = c.sun[i];
  p.sun_samples = c.sun_samples;
  p.sun_angular_size = 3.0f;
  p.ambient_light = 1;
  p.ambient_occlusion = c.ao_quality >= 0 ? 1 : 0;
  p.ao_quality = p.hybrid_ao_quality = c.ao_quality;
  p.hybrid_ao = c.hybrid_levels > 0 ? 1 : 0;
  p.hybrid_ao_levels = c.hybrid_levels;
  p.height_scale = 0.5f;
  const auto r = lighting_test::shade(queue.handle(), lighting_test::rough_terrain(c.w, c.h, 9.0f), p);
  EXPECT_EQ(r.status, 0);
  std::vector<float> all = r.shadow;
  all.insert(all.end(), r.occlusion.begin(), r.occlusion.end());
  all.insert(all.end(), r.light_g.begin(), r.light_g.end());
  return all;
}

class PinnedShade : public testing::TestWithParam<ShadeCase> {};

TEST_P(PinnedShade, SameBitsAtEveryLevel) {
  CpuQueue queue;
  const ShadeCase& c = GetParam();
  for_each_variant([&](kernel_variants::InstructionSet) {
    EXPECT_EQ(fnv1a(shade_images(queue, c)), c.hash);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lighting, PinnedShade,
    testing::Values(
        ShadeCase{"x_major_east_low_sun", 37, 29, {0.9f, 0.2f, 0.35f}, 3, 2, 0, 1790548434u},
        ShadeCase{"x_major_west", 37, 29, {-0.8f, -0.3f, 0.5f}, 0, 1, 0, 664058038u},
        ShadeCase{"y_major_north", 29, 37, {0.25f, -0.9f, 0.4f}, -8, 2, 0, 2579150876u},
        ShadeCase{"y_major_south", 31, 23, {-0.1f, 0.7f, 0.6f}, 2, 0, 0, 2385274231u},
        ShadeCase{"diagonal", 24, 24, {0.6f, 0.6f, 0.5f}, 1, -1, 0, 2697280260u},
        ShadeCase{"straight_up", 17, 13, {0.0f, 0.0f, 1.0f}, 0, 0, 0, 3741324517u},
        ShadeCase{"wide_positions_round", 611, 5, {0.95f, 0.1f, 0.3f}, 1, 1, 0, 3621993955u},
        ShadeCase{"tall_positions_round", 5, 611, {0.1f, -0.95f, 0.3f}, 1, 1, 0, 2928010762u},
        ShadeCase{"single_row", 19, 1, {0.7f, 0.1f, 0.6f}, -8, 1, 0, 1448064458u},
        ShadeCase{"hybrid_three_levels", 45, 38, {0.5f, -0.5f, 0.7f}, 1, 2, 3, 2007197721u}),
    [](const testing::TestParamInfo<ShadeCase>& info) { return info.param.name; });

struct SunLightCase {
  const char* name;
  int32_t w, h;
  int32_t first_day, last_day;
  float latitude, haze;
  uint32_t hash;
};

void PrintTo(const SunLightCase& c, std::ostream* os) { *os << c.name; }

class PinnedSunLight : public testing::TestWithParam<SunLightCase> {};

TEST_P(PinnedSunLight, SameBitsAtEveryLevel) {
  CpuQueue queue;
  const SunLightCase& c = GetParam();
  LightingParameters p = lighting_defaults(c.w, c.h);
  p.first_day = c.first_day;
  p.last_day = c.last_day;
  p.latitude = c.latitude;
  p.haze = c.haze;
  p.height_scale = 0.5f;
  const std::vector<float> heights = lighting_test::rough_terrain(c.w, c.h, 9.0f);
  for_each_variant([&](kernel_variants::InstructionSet) {
    std::vector<float> out(heights.size(), lighting_test::kUntouched);
    ASSERT_EQ(SunLightIntegral(queue.handle(), heights.data(), out.data(), &p, nullptr), 0);
    EXPECT_EQ(fnv1a(out), c.hash);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lighting, PinnedSunLight,
    testing::Values(SunLightCase{"year_mid_latitude", 38, 27, 1, 365, 45.0f, 0.3f, 3926681121u},
                    SunLightCase{"summer_week_odd_size", 41, 23, 170, 177, 60.0f, 0.0f, 1986244988u},
                    SunLightCase{"winter_wrapping_span", 23, 41, 350, 10, -30.0f, 1.0f, 1520161101u}),
    [](const testing::TestParamInfo<SunLightCase>& info) { return info.param.name; });

}  // namespace
