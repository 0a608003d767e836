// The step kernels, the step-set choice and the derived quantities.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "resampling/pyramid.hpp"
#include "support/suite_device.hpp"
#include "thermal/thermal.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal::Buffer;
using thermal::LaplacianLevel;
using thermal_test::Field;

constexpr float kDiagonal = 0.7071f;

// A top level over copies of the given fields, with absent masks.
struct LevelFixture {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  sycl::range<2> range;
  LaplacianLevel level;

  explicit LevelFixture(const Field& heights)
      : range(heights.rows, heights.cols),
        level(make_buffer(heights), Buffer(range), Buffer(range), Buffer(sycl::range<2>(1, 1)),
              Buffer(sycl::range<2>(1, 1)), queue) {}

  static Buffer make_buffer(const Field& field) {
    Buffer buffer(sycl::range<2>(field.rows, field.cols));
    sycl::host_accessor out{buffer, sycl::write_only};
    for (int y = 0; y < field.rows; ++y)
      for (int x = 0; x < field.cols; ++x) out[sycl::id<2>(y, x)] = field.at(x, y);
    return buffer;
  }

  void set_loose(int x, int y, float value) {
    sycl::host_accessor loose{level.loose, sycl::read_write};
    loose[sycl::id<2>(y, x)] = value;
  }

  // Values of a level with cell size 1 and the given talus threshold.
  thermal::StepValues values(float talus_threshold) const {
    thermal::StepValues v;
    v.height_scale = 1.0f;
    v.reciprocal = 1.0f;
    v.talus_threshold = talus_threshold;
    v.drop_threshold = talus_threshold;
    v.k1 = 0.0f;
    v.k2 = 1.0f;
    v.weathering_rate = 0.0f;
    v.removal_strength = 0.0f;
    v.cols = static_cast<int>(range[1]);
    v.rows = static_cast<int>(range[0]);
    return v;
  }
};

// A raised cell with loose material on it sheds min(L, D) x 0.2, split in
// proportion to the weighted drops; shares sent to border cells are lost.
struct RaisedCellCase {
  const char* name;
  int cols, rows, x, y;
  float drop_weight;  // D / d
  float lost_weight;  // weighted drops towards border cells / d
};

void PrintTo(const RaisedCellCase& c, std::ostream* os) { *os << c.name; }

class MainStepConservation : public ::testing::TestWithParam<RaisedCellCase> {};

TEST_P(MainStepConservation, RaisedCellShedsItsLooseLayer) {
  const RaisedCellCase& c = GetParam();
  const float d = 1.0f, loose = 0.5f;
  Field heights(c.cols, c.rows);
  heights.at(c.x, c.y) = d;
  LevelFixture fixture(heights);
  fixture.set_loose(c.x, c.y, loose);
  thermal::run_main_step(fixture.queue, fixture.level, fixture.values(0.0f));

  const std::vector<float> drop_sum = read_back(fixture.level.drop_sum);
  const std::vector<float> next_heights = read_back(fixture.level.next_heights);
  const std::vector<float> next_loose = read_back(fixture.level.next_loose);
  const float D = c.drop_weight * d;
  const float moved = 0.2f * std::fmin(loose, D);
  const auto at = [&](const std::vector<float>& v, int x, int y) { return v[y * c.cols + x]; };

  EXPECT_NEAR(at(drop_sum, c.x, c.y), D, 1e-5f);
  EXPECT_NEAR(at(next_heights, c.x, c.y), d - moved, 1e-6f);
  EXPECT_NEAR(at(next_loose, c.x, c.y), loose - moved, 1e-6f);
  double height_total = 0.0, loose_total = 0.0;
  for (int y = 0; y < c.rows; ++y) {
    for (int x = 0; x < c.cols; ++x) {
      height_total += at(next_heights, x, y);
      loose_total += at(next_loose, x, y);
      const int dx = x - c.x, dy = y - c.y;
      if ((dx == 0 && dy == 0) || std::abs(dx) > 1 || std::abs(dy) > 1) continue;
      const bool border = x == 0 || y == 0 || x == c.cols - 1 || y == c.rows - 1;
      const float weight = dx * dy == 0 ? 1.0f : kDiagonal;
      const float expected = border ? 0.0f : moved * weight * d / D;
      EXPECT_NEAR(at(next_heights, x, y), expected, 1e-6f) << x << "," << y;
    }
  }
  const double lost = moved * c.lost_weight * d / D;
  EXPECT_NEAR(height_total, d - lost, 1e-6);
  EXPECT_NEAR(loose_total, loose - lost, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MainStepConservation,
    ::testing::Values(RaisedCellCase{"interior", 5, 5, 2, 2, 4 + 4 * kDiagonal, 0.0f},
                      RaisedCellCase{"next_to_corner", 4, 4, 1, 1, 4 + 4 * kDiagonal,
                                     2 + 3 * kDiagonal},
                      RaisedCellCase{"on_border", 5, 5, 0, 2, 3 + 2 * kDiagonal, 2.0f},
                      // Each side and corner: only the neighbours inside the field count.
                      RaisedCellCase{"top_left_corner", 4, 4, 0, 0, 2 + kDiagonal, 2.0f},
                      RaisedCellCase{"bottom_right_corner", 4, 4, 3, 3, 2 + kDiagonal, 2.0f},
                      RaisedCellCase{"top_edge", 5, 4, 2, 0, 3 + 2 * kDiagonal, 2.0f},
                      RaisedCellCase{"bottom_edge", 5, 4, 2, 3, 3 + 2 * kDiagonal, 2.0f},
                      RaisedCellCase{"right_edge", 5, 5, 4, 2, 3 + 2 * kDiagonal, 2.0f},
                      RaisedCellCase{"single_row", 5, 1, 2, 0, 2.0f, 2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainStep, FlatFieldWithLooseLayerStaysUnchanged) {
  LevelFixture fixture(Field(4, 4, 2.0f));
  fixture.set_loose(1, 2, 0.3f);
  thermal::StepValues values = fixture.values(0.0f);
  values.weathering_rate = 1.0f;
  thermal::run_main_step(fixture.queue, fixture.level, values);
  for (float h : read_back(fixture.level.next_heights)) EXPECT_EQ(h, 2.0f);
  EXPECT_EQ(read_back(fixture.level.next_loose)[2 * 4 + 1], 0.3f);
}

TEST(MainStep, NaNThresholdNeitherWeathersNorSheds) {
  Field heights(5, 5);
  heights.at(2, 2) = 1.0f;
  LevelFixture fixture(heights);
  fixture.set_loose(2, 2, 0.5f);
  thermal::StepValues values = fixture.values(std::numeric_limits<float>::quiet_NaN());
  values.weathering_rate = 1.0f;
  thermal::run_main_step(fixture.queue, fixture.level, values);
  for (float v : read_back(fixture.level.loosened)) EXPECT_EQ(v, 0.0f);
  for (float v : read_back(fixture.level.drop_sum)) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(read_back(fixture.level.next_heights), heights.values);
}

// Material loosened at one cell by the main and the finishing weathering,
// cell size 1 and both thresholds 0, worked out by hand:
// amount = min(rate x weathering_rate x factor x max(0, 1 - 0.15 loose), s).
struct WeatheringCase {
  const char* name;
  bool peak;  // single cell raised by 0.1 on 5 x 5 (s 0.07, q 0.1), else ramp 0.5 x (s 0.5)
  float curvature_bias, loose, weathering_rate;
  float main_amount, finishing_amount;
};

void PrintTo(const WeatheringCase& c, std::ostream* os) { *os << c.name; }

class WeatheringAmount : public ::testing::TestWithParam<WeatheringCase> {};

TEST_P(WeatheringAmount, MatchesTheHandWorkedValue) {
  const WeatheringCase& c = GetParam();
  Field heights(5, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) heights.at(x, y) = c.peak ? 0.0f : 0.5f * x;
  if (c.peak) heights.at(2, 2) = 0.1f;
  const int cell = 2 * 5 + 2;
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finishing" : "main");
    LevelFixture fixture(heights);
    fixture.set_loose(2, 2, c.loose);
    thermal::StepValues values = fixture.values(0.0f);
    values.k1 = thermal::curvature_k1(c.curvature_bias);
    values.k2 = thermal::curvature_k2(c.curvature_bias);
    values.weathering_rate = c.weathering_rate;
    Buffer tilt_x(fixture.range), tilt_y(fixture.range);
    if (finishing)
      thermal::run_finishing_step(fixture.queue, fixture.level, tilt_x, tilt_y, values);
    else
      thermal::run_main_step(fixture.queue, fixture.level, values);
    const float expected = finishing ? c.finishing_amount : c.main_amount;
    EXPECT_NEAR(read_back(fixture.level.loosened)[cell], expected, 1e-6f * (1.0f + expected));
    EXPECT_NEAR(read_back(fixture.level.loose)[cell], c.loose + expected, 1e-6f * (1.0f + expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WeatheringAmount,
    ::testing::Values(
        // bias 0.25: the rate is the slope; 0.5 x 10 x 0.0044 (finishing 0.00264)
        WeatheringCase{"rate_is_slope", false, 0.25f, 0.0f, 10.0f, 0.022f, 0.0132f},
        // bias 0: rate 1 everywhere above the threshold
        WeatheringCase{"uniform_rate", false, 0.0f, 0.0f, 10.0f, 0.044f, 0.0264f},
        // a loose cover of 2 leaves 1 - 0.3 of the amount
        WeatheringCase{"loose_cover", false, 0.25f, 2.0f, 10.0f, 0.0154f, 0.00924f},
        // a cover of 1 / 0.15 or more stops weathering
        WeatheringCase{"buried", false, 0.25f, 10.0f, 10.0f, 0.0f, 0.0f},
        // never more than the slope in height units
        WeatheringCase{"capped_by_slope", false, 0.25f, 0.0f, 1000.0f, 0.5f, 0.5f},
        // bias 1 on a peak: 1.6 x (1 + 20 q) x s = 4.8 x 0.07
        WeatheringCase{"convex_peak", true, 1.0f, 0.0f, 1.0f, 0.336f * 0.0044f,
                       0.336f * 0.00264f}),
    [](const auto& info) { return std::string(info.param.name); });

// Share of what arrives that the gather keeps: 1 - mask x removal_strength,
// with the mask read only when it is in use (else 1).
TEST(MainStep, RemovalShareOfWhatArrives) {
  const struct {
    bool mask_in_use;
    float mask_value, removal_strength, kept;
  } cases[] = {{false, 0.0f, 0.5f, 0.5f},
               {true, 0.5f, 1.0f, 0.5f},
               {true, 1.0f, 1.0f, 0.0f},
               {true, 0.0f, 1.0f, 1.0f}};
  Field heights(5, 5);
  heights.at(2, 2) = 1.0f;
  const float D = 4.0f + 4.0f * kDiagonal, loose = 0.5f;
  const float moved = 0.2f * std::fmin(loose, D);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask_value);
    sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
    const sycl::range<2> range(5, 5), one(1, 1);
    Buffer mask(range);
    {
      sycl::host_accessor out{mask, sycl::write_only};
      for (size_t y = 0; y < 5; ++y)
        for (size_t x = 0; x < 5; ++x) out[sycl::id<2>(y, x)] = c.mask_value;
    }
    LaplacianLevel level(LevelFixture::make_buffer(heights), Buffer(range), Buffer(range),
                         Buffer(one), std::move(mask), queue);
    {
      sycl::host_accessor out{level.loose, sycl::write_only};
      for (size_t y = 0; y < 5; ++y)
        for (size_t x = 0; x < 5; ++x) out[sycl::id<2>(y, x)] = (y == 2 && x == 2) ? loose : 0.0f;
    }
    thermal::StepValues values;
    values.cols = values.rows = 5;
    values.k2 = 1.0f;
    values.removal_strength = c.removal_strength;
    values.removal_in_use = c.mask_in_use;
    thermal::run_main_step(queue, level, values);
    const std::vector<float> next_heights = read_back(level.next_heights);
    // The raised cell loses what it gives whatever the mask; its right
    // neighbour keeps its share of what arrives.
    EXPECT_NEAR(next_heights[2 * 5 + 2], 1.0f - moved, 1e-6f);
    EXPECT_NEAR(next_heights[2 * 5 + 3], c.kept * moved / D, 1e-6f);
  }
}

// A plane h = a x measured against the tilt vector of the finishing step.
struct PlaneCase {
  const char* name;
  float a;                 // slope of the plane (cell size 1, so s = a)
  float expected_tilt;     // tilt_x at an interior cell
  float expected_drop_sum; // drop_sum at an interior cell
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

class FinishingStepRegimes : public ::testing::TestWithParam<PlaneCase> {};

const float kTalus45 = thermal::talus_threshold_of(45.0f);
const float kFan = 1.0f + 2.0f * kDiagonal;

TEST_P(FinishingStepRegimes, PlaneShedsAsTheTiltSays) {
  const PlaneCase& c = GetParam();
  Field heights(5, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) heights.at(x, y) = c.a * x;
  LevelFixture fixture(heights);
  Buffer tilt_x(fixture.range), tilt_y(fixture.range);
  thermal::run_finishing_step(fixture.queue, fixture.level, tilt_x, tilt_y,
                              fixture.values(kTalus45));
  const std::vector<float> drop_sum = read_back(fixture.level.drop_sum);
  const std::vector<float> tilt = read_back(tilt_x);
  EXPECT_NEAR(tilt[2 * 5 + 2], c.expected_tilt, 1e-5f);
  EXPECT_NEAR(read_back(tilt_y)[2 * 5 + 2], 0.0f, 1e-6f);
  EXPECT_NEAR(drop_sum[2 * 5 + 2], c.expected_drop_sum, 2e-5f);
  // Border cells never shed in the finishing step.
  for (int x = 0; x < 5; ++x) EXPECT_EQ(drop_sum[x], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Regimes, FinishingStepRegimes,
    ::testing::Values(
        // below half the threshold: plain height differences, downhill
        PlaneCase{"gentle", 0.2f, 0.0f, 0.2f * kFan},
        // between half the threshold and the threshold: uphill
        PlaneCase{"uphill", 0.5f, kTalus45, (kTalus45 - 0.5f) * kFan},
        // above the threshold: downhill, reduced by (c/s)^3
        PlaneCase{"steep", 2.0f, 2.0f * std::pow(kTalus45 / 2.0f, 3.0f),
                  2.0f * (1.0f - std::pow(kTalus45 / 2.0f, 3.0f)) * kFan},
        // exactly at the threshold: the tilt is the gradient, nothing sheds
        PlaneCase{"at_threshold", kTalus45, kTalus45, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FinishingStep, NegativeTalusAngleGivesNoNaN) {
  // A negative angle acts as 0; the flat cells would otherwise divide by a zero slope.
  Field heights(5, 5);
  heights.at(2, 2) = 1.0f;
  LevelFixture fixture(heights);
  Buffer tilt_x(fixture.range), tilt_y(fixture.range);
  thermal::StepValues values = fixture.values(thermal::talus_threshold_of(-30.0f));
  values.weathering_rate = 1.0f;
  thermal::run_finishing_step(fixture.queue, fixture.level, tilt_x, tilt_y, values);
  for (float v : read_back(tilt_x)) EXPECT_TRUE(std::isfinite(v));
  for (float v : read_back(fixture.level.next_heights)) EXPECT_TRUE(std::isfinite(v));
  for (float v : read_back(fixture.level.next_loose)) EXPECT_TRUE(std::isfinite(v));
}

// Step sets per step as letters: M main, F finishing, C main without thresholds.
struct StepSetCase {
  int64_t steps;
  int run_index;
  bool top;
  std::string expected;
};

std::string step_letters(const StepSetCase& c) {
  std::string letters;
  for (int64_t h = 0; h < c.steps; ++h) {
    switch (thermal::step_set_for(h, c.steps, c.run_index, c.top)) {
      case thermal::StepSet::main: letters += 'M'; break;
      case thermal::StepSet::finishing: letters += 'F'; break;
      case thermal::StepSet::main_without_thresholds: letters += 'C'; break;
    }
  }
  return letters;
}

TEST(StepSets, Table) {
  const auto run = [](char c, int n) { return std::string(static_cast<size_t>(n), c); };
  const StepSetCase cases[] = {
      {40, 3, true, run('M', 20) + run('F', 12) + run('C', 8)},
      {40, 3, false, run('M', 32) + run('C', 8)},
      {17, 1, true, run('M', 9) + run('C', 8)},
      {18, 1, true, run('M', 9) + "F" + run('C', 8)},
      {100, 5, true, run('M', 80) + run('F', 12) + run('C', 8)},
      {100, 5, false, run('M', 92) + run('C', 8)},
      {8, 2, true, run('C', 8)},
      {40, 0, true, run('C', 40)},  // a single level has run index 0
      {0, 2, true, ""},
  };
  for (const StepSetCase& c : cases) {
    SCOPED_TRACE(c.steps);
    EXPECT_EQ(step_letters(c), c.expected);
  }
}

TEST(StepSets, CountBeyondFloatPrecision) {
  // 2^25 + 3 steps: a float counter could no longer tell these steps apart.
  const int64_t n = (int64_t{1} << 25) + 3;
  EXPECT_EQ(thermal::step_set_for(n - 21, n, 4, true), thermal::StepSet::main);
  EXPECT_EQ(thermal::step_set_for(n - 20, n, 4, true), thermal::StepSet::finishing);
  EXPECT_EQ(thermal::step_set_for(n - 9, n, 4, true), thermal::StepSet::finishing);
  EXPECT_EQ(thermal::step_set_for(n - 8, n, 4, true), thermal::StepSet::main_without_thresholds);
}

TEST(DerivedQuantities, TalusThreshold) {
  EXPECT_NEAR(thermal::talus_threshold_of(45.0f), 0.66577f, 1e-5f);
  EXPECT_EQ(thermal::talus_threshold_of(0.0f), 0.0f);
  EXPECT_EQ(thermal::talus_threshold_of(-10.0f), 0.0f);
  // A NaN angle is not clamped: no slope exceeds a NaN threshold.
  EXPECT_TRUE(std::isnan(thermal::talus_threshold_of(std::numeric_limits<float>::quiet_NaN())));
}

TEST(DerivedQuantities, CurvatureResponse) {
  const struct {
    float bias, k1, k2;
  } cases[] = {{0.0f, 0.0f, 0.0f}, {0.25f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
  for (const auto& c : cases) {
    EXPECT_NEAR(thermal::curvature_k1(c.bias), c.k1, 1e-6f) << c.bias;
    EXPECT_EQ(thermal::curvature_k2(c.bias), c.k2) << c.bias;
  }
}

TEST(DerivedQuantities, MasksAreUsedOnlyAsFullArraysWithTheirFlag) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const sycl::range<2> range(4, 4), one(1, 1);
  ThermalParameters p = test_records::single_level_thermal(4, 4, 1);
  const struct {
    bool flag;
    sycl::range<2> mask;
    bool in_use;
  } cases[] = {{true, range, true}, {true, one, false}, {false, range, false}};
  for (const auto& c : cases) {
    LaplacianLevel level{Buffer{range}, Buffer{range}, Buffer{range}, Buffer{c.mask},
                         Buffer{c.mask}, queue};
    p.use_weathering_mask = p.use_removal_mask = c.flag;
    const thermal::StepValues v = thermal::step_values_for(p, level);
    EXPECT_EQ(v.weathering_in_use, c.in_use);
    EXPECT_EQ(v.removal_in_use, c.in_use);
  }
}

TEST(Schedule, StepsPerLevel) {
  const int expected[] = {2560, 2560, 2021, 1016, 508, 254, 127, 64, 32, 16};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(thermal::level_steps(i, 1.0f, 2560.0f), expected[i]) << i;
  // a = 9.5: the coarsest level is a half level and every t moves down by 0.5.
  const int half[] = {1280, 2560, 2560, 1437, 719, 360, 180, 90, 45, 23};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(thermal::level_steps(i, 0.5f, 2560.0f), half[i]) << i;
  // Budgets that are not a countable number of steps stay defined.
  EXPECT_EQ(thermal::level_steps(0, 1.0f, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(thermal::level_steps(0, 1.0f, -5.0f), 0);
  EXPECT_EQ(thermal::level_steps(0, 1.0f, std::numeric_limits<float>::infinity()), INT_MAX);
  EXPECT_EQ(thermal::level_steps(0, 1.0f, 1e30f), INT_MAX);
  // The node keeps its own arrangement of the falloff: the shared one rounds
  // differently for some t and, with this budget, takes one step more.
  const float budget = 20.3262119f * 2560.0f;
  EXPECT_EQ(thermal::level_steps(3, 0.991420507f, budget), 20773);
  EXPECT_EQ(resampling::pyramid_iteration_schedule(3, 0.991420507f, 2.5f, 6.0f, budget), 20774);
}

}  // namespace
