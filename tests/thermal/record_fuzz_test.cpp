// Both exports with records drawn from awkward values: the only acceptable
// outcomes are a status and host arrays that were written only in bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/guarded_array.hpp"
#include "thermal/thermal_shaper.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal_test::Field;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kAwkward[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3.0f, 45.0f, 1e-30f, 1e30f, -1e30f,
                          kNan, kInf,  -kInf};
// Durations stay small: a huge one is a legitimately long run.
const float kDurations[] = {0.0f, -1.0f, kNan, -kInf, 1e-6f, 0.001f, 0.004f};

struct Draw {
  std::mt19937 random{12345};
  float awkward() { return kAwkward[random() % std::size(kAwkward)]; }
  int side() { return 1 + static_cast<int>(random() % 9); }
};

using GuardedField = GuardedArray<float>;

TEST(RecordFuzz, ThermalSimulation) {
  CpuQueue queue;
  Draw draw;
  for (int round = 0; round < 60; ++round) {
    ThermalParameters p{};
    p.width = draw.side();
    p.height = draw.side();
    p.duration = kDurations[draw.random() % std::size(kDurations)];
    p.weathering_rate = draw.awkward();
    p.curvature_bias = draw.awkward();
    p.talus_angle = draw.awkward();
    p.level_scale = draw.awkward();
    p.horizontal_size = draw.awkward();
    p.vertical_scale = draw.awkward();
    p.removal_strength = draw.awkward();
    p.use_weathering_mask = draw.random() % 2;
    p.use_removal_mask = draw.random() % 2;
    const Field input = thermal_test::rough_terrain(p.width, p.height, 2.0f, round + 1);
    GuardedField heights(input.values), loose(input.values), loosened(input.values),
        mask(input.values);
    const bool with_masks = draw.random() % 2;
    const int status =
        ThermalSimulation(queue.handle(), heights.data(), loose.data(), loosened.data(),
                          with_masks ? mask.data() : nullptr, with_masks ? mask.data() : nullptr,
                          &p, nullptr);
    SCOPED_TRACE(round);
    // Scales that are zero, denormal or not finite, and infinite durations,
    // are refused.
    const bool usable = std::isnormal(p.horizontal_size) && std::isnormal(p.vertical_scale) &&
                        !std::isinf(p.duration);
    EXPECT_EQ(status, usable ? 0 : 3);
    EXPECT_TRUE(heights.guards_intact() && loose.guards_intact() && loosened.guards_intact() &&
                mask.guards_intact());
  }
}

TEST(RecordFuzz, ThermalShaper) {
  CpuQueue queue;
  Draw draw;
  for (int round = 0; round < 60; ++round) {
    ThermalShaperParameters p{};
    p.width = draw.side();
    p.height = draw.side();
    p.vertical_scale = draw.awkward();
    p.horizontal_size = draw.awkward();
    p.level_scale = draw.awkward();
    p.mix = draw.awkward();
    p.strength = draw.awkward();
    p.detail_gain = draw.awkward();
    const Field input = thermal_test::rough_terrain(p.width, p.height, 2.0f, round + 1);
    GuardedField heights(input.values), mask(input.values);
    const bool with_mask = draw.random() % 2;
    const int status = ThermalShaper_Process(queue.handle(), heights.data(),
                                             with_mask ? mask.data() : nullptr, &p, nullptr);
    SCOPED_TRACE(round);
    // Scales that are zero, denormal or not finite, or whose quotient is so
    // on some level, are refused.
    const bool usable = std::isnormal(p.horizontal_size) && std::isnormal(p.vertical_scale) &&
                        thermal_shaper::cell_scales_usable(p);
    EXPECT_EQ(status, usable ? 0 : 3);
    EXPECT_TRUE(heights.guards_intact() && mask.guards_intact());
  }
}

}  // namespace
