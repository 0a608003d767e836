// The level's construction and the wind field of one iteration on small
// fixtures whose directions and exposures can be worked out by hand.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <cmath>
#include <vector>

#include "dune_fixtures.hpp"
#include "dunes/dune_step.hpp"
#include "support/read_back.hpp"

namespace {

using namespace arrakis;

// A level over host vectors on the CPU queue (worked on in place).
struct LevelFixture {
  sycl::queue& queue = dune_test::cpu_queue();
  int width, height;
  std::vector<float> surface, sand, trails;
  LaplacianLevel level;

  LevelFixture(int w, int h, std::vector<float> bedrock, std::vector<float> sand_, float trail_junk = 9.0f)
      : width(w),
        height(h),
        surface(std::move(bedrock)),
        sand(std::move(sand_)),
        trails(static_cast<size_t>(w) * h, trail_junk),
        level(Field(w, h, queue, surface.data(), true, true), Field(w, h, queue, sand.data(), true, true),
              Field(w, h, queue, trails.data(), true, true), queue) {
    queue.wait();
  }
};

TEST(DuneLevel, ConstructionStartsFromBedrockPlusSand) {
  const std::vector<float> bedrock = {1.0f, -2.0f, 0.5f, 4.0f, 0.0f, 3.25f};
  const std::vector<float> sand = {0.5f, 1.0f, 0.0f, 2.0f, 7.0f, 0.25f};
  LevelFixture f(3, 2, bedrock, sand);
  EXPECT_EQ(f.surface, (std::vector<float>{1.5f, -1.0f, 0.5f, 6.0f, 7.0f, 3.5f}));
  EXPECT_EQ(f.sand, sand);
  EXPECT_EQ(read_back(f.level.bedrock), bedrock);
  EXPECT_EQ(f.trails, std::vector<float>(6, 0.0f));  // the host's junk is discarded
  EXPECT_EQ(read_back(f.level.sand_delta), std::vector<float>(6, 0.0f));
  EXPECT_EQ(read_back(f.level.spare_a), std::vector<float>(6, 0.0f));
  EXPECT_EQ(f.level.parent, nullptr);
  EXPECT_EQ(f.level.size, sycl::range<2>(2, 3));
}

struct WindResult {
  std::vector<float> dir_x, dir_y, exposure;
};

WindResult wind_field(LevelFixture& f) {
  DuneParameters p = dune_test::dune_defaults(f.width, f.height, 0.0f);
  const StepScalars scalars = step_scalars(p, static_cast<std::uint32_t>(f.width));
  StepFields fields(f.level.size, f.queue);
  smooth_surface(f.queue, f.level, fields);
  compute_wind_directions(f.queue, f.level, fields, scalars);
  compute_wind_exposure(f.queue, f.level, fields, scalars);
  return WindResult{read_back(fields.wind_dir_x), read_back(fields.wind_dir_y),
                    read_back(fields.wind_exposure)};
}

TEST(DuneWind, FlatFieldBlowsAlongXFullyExposed) {
  const int n = 40;
  LevelFixture f(n, n, std::vector<float>(n * n, 5.0f), std::vector<float>(n * n, 1.0f));
  const WindResult wind = wind_field(f);
  for (int c = 0; c < n * n; ++c) {
    ASSERT_EQ(wind.dir_x[c], 1.0f) << c;
    ASSERT_EQ(wind.dir_y[c], 0.0f) << c;
    ASSERT_EQ(wind.exposure[c], 1.0f) << c;
  }
}

TEST(DuneWind, StartsFromThePlainWind) {
  const int n = 4;
  LevelFixture f(n, n, std::vector<float>(n * n, 0.0f), std::vector<float>(n * n, 0.0f));
  StepFields fields(f.level.size, f.queue);
  EXPECT_EQ(read_back(fields.wind_dir_x), std::vector<float>(n * n, 1.0f));
  EXPECT_EQ(read_back(fields.wind_dir_y), std::vector<float>(n * n, 0.0f));
}

// The gradient adds its corner terms one after another, 3 (UR + DR - UL - DL)
// from the left: with UL = DR = 2^24 and DL = 1, (2^24 + 1) rounds to 2^24,
// so gx = 3 x ((2^24 - 2^24) - 1) = -3 where pairing the sides gives 0; gy =
// 10 x (D - U) = 5 either way. With k = 8 (g = 0.125) the deflection is
// 0.25 (gx, gy) = (-0.75, 1.25), and the wind (1, 0) - v = (1.75, -1.25).
TEST(DuneWind, GradientAddsCornersFromTheLeft) {
  LevelFixture f(3, 3, std::vector<float>(9, 0.0f), std::vector<float>(9, 0.0f));
  DuneParameters p = dune_test::dune_defaults(3, 3, 0.0f);
  p.world_size = 0.375f;
  p.height_scale = 1.0f;
  const StepScalars scalars = step_scalars(p, 3);
  ASSERT_EQ(scalars.inverse_unit_rise, 8.0f);
  StepFields fields(f.level.size, f.queue);
  const std::vector<float> smoothed = {16777216.0f, 0.0f, 0.0f,  // UL U UR
                                       0.0f,        0.0f, 0.0f,  // L C R
                                       1.0f,        0.5f, 16777216.0f};
  f.queue.memcpy(fields.smoothed_surface.get(), smoothed.data(), sizeof(float) * smoothed.size()).wait();
  compute_wind_directions(f.queue, f.level, fields, scalars);
  const float length = std::sqrt(1.75f * 1.75f + 1.25f * 1.25f);
  EXPECT_NEAR(read_back(fields.wind_dir_x)[4], 1.75f / length, 1e-6f);
  EXPECT_NEAR(read_back(fields.wind_dir_y)[4], -1.25f / length, 1e-6f);
}

// A ridge 2 high across the wind at columns 20 and 21, unit rise g = 1. A
// cell s steps downwind of column 21 meets a rise of 2 / s on its upwind walk:
// exposure 0 from a rise of 0.27, 1 up to 0.1, linear between.
TEST(DuneWind, RidgeShadowsItsLeeSide) {
  const int n = 64;
  std::vector<float> bedrock(n * n, 0.0f);
  for (int y = 0; y < n; ++y) bedrock[y * n + 20] = bedrock[y * n + 21] = 2.0f;
  LevelFixture f(n, n, bedrock, std::vector<float>(n * n, 0.0f));
  const WindResult wind = wind_field(f);
  auto exposure_for_rise = [](double rise) {
    const double t = std::min(std::max(rise, 0.1), 0.27);
    return 1.0 - (t - 0.1) / 0.17;
  };
  struct Case {
    int x;
    double exposure;
  } cases[] = {{22, 0.0},                          // just behind the crest
               {28, 0.0},                          // rise 2/7 >= 0.27
               {30, exposure_for_rise(2.0 / 9)},   // between: 0.281
               {36, exposure_for_rise(2.0 / 15)},  // between: 0.804
               {38, 1.0},                          // rise 2/17 is beyond the 16 steps
               {18, 1.0},                          // upwind of the ridge: flat behind it
               {45, 1.0}};
  for (const Case& c : cases)
    for (int y : {0, 31, 63})
      EXPECT_NEAR(wind.exposure[y * n + c.x], c.exposure, 1e-4) << c.x << "," << y;
  // The smoothed ridge turns the wind only slightly: still downwind along x.
  for (int y : {0, 31, 63})
    for (int x = 0; x < n; ++x) EXPECT_GT(wind.dir_x[y * n + x], 0.99f) << x;
}

}  // namespace
