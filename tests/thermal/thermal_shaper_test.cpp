// ThermalShaper_Process and its pyramid levels.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <limits>

#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "resampling/resampling.hpp"
#include "support/suite_device.hpp"
#include "thermal/thermal_shaper.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal_test::Field;
using Recording = CallbackLog;
using test_records::single_level_shaper;

class ThermalShaperTest : public ::testing::Test {
 protected:
  int shape(Field& field, const ThermalShaperParameters& p, const float* mask = nullptr) {
    const HostCallbacks table = recording_callbacks(recording);
    return ThermalShaper_Process(queue.handle(), field.data(), mask, &p, &table);
  }
  CpuQueue queue;
  Recording recording;
};

TEST_F(ThermalShaperTest, MissingInputAnswers3WithOneErrorLine) {
  Field field(4, 4);
  const ThermalShaperParameters p = single_level_shaper(4, 4, 0.5f, 1.0f);
  ThermalShaperParameters empty = p;
  empty.height = 0;
  // 2^31 cells: flat 32-bit cell indices would overflow; refused before any
  // array is read.
  ThermalShaperParameters huge = p;
  huge.width = 65536;
  huge.height = 32768;
  const struct {
    const char* name;
    void* queue;
    float* heights;
    const ThermalShaperParameters* record;
  } cases[] = {
      {"2^31 cells", queue.handle(), field.data(), &huge},
      {"no queue", nullptr, field.data(), &p},
      {"no heights", queue.handle(), nullptr, &p},
      {"no record", queue.handle(), field.data(), nullptr},
      {"empty size", queue.handle(), field.data(), &empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording = Recording{};
    const HostCallbacks table = recording_callbacks(recording);
    EXPECT_EQ(ThermalShaper_Process(c.queue, c.heights, nullptr, c.record, &table), 3);
    EXPECT_TRUE(is_refusal_log(recording)) << testing::PrintToString(recording.errors);
  }
}

TEST(ThermalShaperEstimate, BytesPerCell) {
  EXPECT_EQ(thermal_shaper::memory_estimate_bytes(1024, 1024, true), 22369621u);
  EXPECT_EQ(thermal_shaper::memory_estimate_bytes(1024, 1024, false), 16u * 1024 * 1024);
}

TEST_F(ThermalShaperTest, FlatFieldIsUnchangedAndOnlyZeroProgressIsReported) {
  Field field(16, 12, 3.0f);
  ThermalShaperParameters p = single_level_shaper(16, 12, 0.5f, 1.0f);
  p.level_scale = 0.5f;  // log2(16 x 0.5) = 3 levels
  ASSERT_EQ(shape(field, p), 0);
  for (float v : field.values) EXPECT_EQ(v, 3.0f);
  EXPECT_EQ(recording.progress, std::vector<double>{0.0});
  EXPECT_EQ(recording.cancel_queries, 0);
  EXPECT_EQ(recording.reserved, recording.released);
}

TEST_F(ThermalShaperTest, PitIsLifted) {
  Field field(5, 5);
  field.at(2, 2) = -1.0f;
  // Without inversion the pit rises by 0.7071 of its diagonal rise per pass.
  ASSERT_EQ(shape(field, single_level_shaper(5, 5, -0.5f, 1.0f)), 0);
  EXPECT_GT(field.at(2, 2), -0.3f);
  EXPECT_LE(field.at(2, 2), 0.0f);
}

TEST_F(ThermalShaperTest, SinglePartialPassKeepsItsResult) {
  // a = tanh(log2(0.32) - 1) + 1 ~ 0.01: about 0.64 of a pass, so exactly one
  // pass, whose result must end up in the level's heights.
  Field field(5, 5);
  field.at(2, 2) = -1.0f;
  ThermalShaperParameters p = single_level_shaper(5, 5, -0.5f, 1.0f);
  p.level_scale = 0.064f;
  ASSERT_EQ(shape(field, p), 0);
  // The pit rises by 0.7071 of its diagonal rise.
  EXPECT_NEAR(field.at(2, 2), -1.0f + 0.7071f, 1e-5f);
}

// One partial pass over the ramp h = x (cell size 1, no inversion), worked out
// by hand per column: slope 1 inside and 0.5 at the edge columns; curvature 0
// inside, -(2 - sqrt 2)/4 - ... at the low edge and its mirror at the high
// edge; the low edge has no lower neighbour and cannot sink.
TEST_F(ThermalShaperTest, RampSinksByItsSlopeResponse) {
  Field field(5, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) field.at(x, y) = static_cast<float>(x);
  ThermalShaperParameters p = single_level_shaper(5, 5, -1.0f, 1.0f);
  p.level_scale = 0.064f;
  const float a = thermal_shaper::level_count_argument(p);
  const float passes = (a - std::floor(a)) * 64.0f;
  ASSERT_GT(passes, 0.0f);
  ASSERT_LT(passes, 1.0f);  // exactly one pass, of strength 1 x passes
  ASSERT_EQ(shape(field, p), 0);

  const auto response = [](float slope) {
    return 1.0f - 1.0f / (std::pow(0.1f * slope, 0.7071f) + 1.0f);
  };
  // High edge: W = 3, N = S = E = 4; diagonals 3, 4, 3, 4.
  const float high_curvature = 4.0f - (0.14644662f * 15.0f + 0.10355339f * 14.0f);
  const float expected[5] = {0.0f, 1.0f - passes * response(1.0f), 2.0f - passes * response(1.0f),
                             3.0f - passes * response(1.0f),
                             4.0f - (0.5f + high_curvature) * passes * response(0.5f)};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_NEAR(field.at(x, y), expected[x], 1e-5f) << x << "," << y;
}

// A single raised cell of height 1 on a 7 x 7 field, one level.
TEST_F(ThermalShaperTest, StrengthSignAndMix) {
  const auto peak = [] {
    Field f(7, 7);
    f.at(3, 3) = 1.0f;
    return f;
  };
  // strength 0 still inverts: the peak is a pit of the negated field and is cut down.
  Field cut = peak();
  ASSERT_EQ(shape(cut, single_level_shaper(7, 7, 0.0f, 1.0f)), 0);
  EXPECT_LT(cut.at(3, 3), 0.9f);
  EXPECT_GE(cut.at(3, 3), 0.0f);

  // A negative strength works on the heights as they are: a peak has no
  // slope at its top and its neighbours nothing lower to sink to.
  Field kept = peak();
  ASSERT_EQ(shape(kept, single_level_shaper(7, 7, -0.5f, 1.0f)), 0);
  EXPECT_EQ(kept.values, peak().values);

  Field untouched = peak();
  ASSERT_EQ(shape(untouched, single_level_shaper(7, 7, 0.0f, 0.0f)), 0);
  EXPECT_EQ(untouched.values, peak().values);

  Field half = peak();
  ASSERT_EQ(shape(half, single_level_shaper(7, 7, 0.0f, 0.5f)), 0);
  for (size_t i = 0; i < half.values.size(); ++i)
    EXPECT_NEAR(half.values[i], 0.5f * (peak().values[i] + cut.values[i]), 1e-6f) << i;
}

TEST_F(ThermalShaperTest, MaskScalesTheLowering) {
  const Field input = thermal_test::rough_terrain(9, 9, 4.0f);
  ThermalShaperParameters p = single_level_shaper(9, 9, -1.0f, 1.0f);
  Field unmasked = input, zero_masked = input;
  ASSERT_EQ(shape(unmasked, p), 0);
  const Field zeros(9, 9, 0.0f);
  ASSERT_EQ(shape(zero_masked, p, zeros.values.data()), 0);
  EXPECT_NE(unmasked.values, input.values);
  // With the lowering masked off only pits rise: nothing goes down.
  for (size_t i = 0; i < input.values.size(); ++i) EXPECT_GE(zero_masked.values[i], input.values[i]);
}

TEST_F(ThermalShaperTest, WholeLevelCountLeavesTheCoarsestLevelWithoutPasses) {
  // a = 1 exactly: one level with fraction 0, so no pass at all.
  const Field input = thermal_test::rough_terrain(8, 8, 4.0f);
  Field field = input;
  ThermalShaperParameters p = single_level_shaper(8, 8, 0.5f, 1.0f);
  p.level_scale = 0.25f;  // log2(8 x 0.25) = 1
  ASSERT_EQ(shape(field, p), 0);
  EXPECT_EQ(field.values, input.values);
}

TEST_F(ThermalShaperTest, UnusableScalesAnswer3BeforeTheFrame) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float vertical_scale, horizontal_size;
    int cols;
  } cases[] = {
      {"vertical_scale 0", 0.0f, 8.0f, 8},
      {"vertical_scale -0", -0.0f, 8.0f, 8},
      {"denormal vertical_scale", 1e-40f, 8.0f, 8},
      {"NaN vertical_scale", std::nanf(""), 8.0f, 8},
      {"horizontal_size 0", 1.0f, 0.0f, 8},
      {"infinite horizontal_size", 1.0f, inf, 8},
      {"denormal horizontal_size", 1.0f, -1e-40f, 8},
      // Normal scales whose cell size 2e-38 / 8 is denormal: its reciprocal,
      // the slope scale, is infinite.
      {"cell size underflows", 1.0f, 2e-38f, 8},
      // 1e30 / (8 x 1e-30) overflows.
      {"cell size overflows", 1e-30f, 1e30f, 8},
      // Fine on the top level (3e38 / (16 x 0.25)), infinite on the coarsest
      // built (two columns).
      {"coarsest level overflows", 0.25f, 3e38f, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Field input = thermal_test::rough_terrain(c.cols, 8, 2.0f);
    recording = Recording{};
    Field field = input;
    ThermalShaperParameters p = single_level_shaper(c.cols, 8, 0.5f, 1.0f);
    p.vertical_scale = c.vertical_scale;
    p.horizontal_size = c.horizontal_size;
    p.level_scale = 64.0f;  // every level the size allows
    EXPECT_EQ(shape(field, p), 3);
    EXPECT_TRUE(is_refusal_log(recording)) << testing::PrintToString(recording.errors);
    EXPECT_EQ(field.values, input.values);
  }
}

// The cell-size check against what the node builds: the levels of a plan
// that stops before the scales go wrong still run.
TEST(ThermalShaperScales, OnlyTheLevelsBuiltCount) {
  ThermalShaperParameters p = single_level_shaper(16, 16, 0.5f, 1.0f);
  p.horizontal_size = 3e38f;
  p.vertical_scale = 1.0f;
  p.level_scale = 1e-30f;  // a < 1: one level, cell size 3e38 / 16
  EXPECT_EQ(thermal_shaper::plan_levels(p).built, 1);
  EXPECT_TRUE(thermal_shaper::cell_scales_usable(p));
  p.level_scale = 64.0f;  // down to one column: 3e38 / (1 x 1e0) is finite
  EXPECT_TRUE(thermal_shaper::cell_scales_usable(p));
  p.vertical_scale = 0.5f;  // 3e38 / 0.5 is not
  EXPECT_FALSE(thermal_shaper::cell_scales_usable(p));
}

TEST_F(ThermalShaperTest, UnusualSizesAndRecords) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    int cols, rows;
    float level_scale, vertical_scale, strength;
  } cases[] = {
      {"odd, many levels", 13, 7, 64.0f, 1.0f, 0.5f},
      {"one row", 9, 1, 64.0f, 1.0f, 0.5f},
      {"NaN strength", 8, 8, 1.0f, 1.0f, nan},
      {"NaN level scale", 8, 8, nan, 1.0f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field field = thermal_test::rough_terrain(c.cols, c.rows, 2.0f);
    ThermalShaperParameters p = single_level_shaper(c.cols, c.rows, c.strength, 1.0f);
    p.level_scale = c.level_scale;
    p.vertical_scale = c.vertical_scale;
    EXPECT_EQ(shape(field, p), 0);
  }
}

// Passes of one level: n = ceil(0.5^max(c + F - 1, 0) x (F when c = 0) x
// budget), c the levels below it. Counted on a pit of depth 1 at strength 0:
// nothing is lowered, and each pass lifts the pit by 0.7071 of its depth.
TEST(ThermalShaperPasses, CountPerLevel) {
  const struct {
    int levels_below;
    float fraction;
    int passes;
  } cases[] = {
      {0, 0.5f, 2},  // 0.5 x 4
      {0, 0.0f, 0},  // a whole level count: the coarsest level gets none
      {1, 0.5f, 3},  // 0.5^0.5 x 4 = 2.83
      {1, 0.0f, 4},  // the full budget
      {2, 0.5f, 2},  // 0.5^1.5 x 4 = 1.41
      {3, 0.0f, 1},  // 0.5^2 x 4
  };
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  HostCallbacks unit = default_host_callbacks;
  const NodeCall call{queue, default_host_callbacks, unit};
  Field placeholder(5, 5);
  ThermalShaperParameters p = single_level_shaper(5, 5, 0.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels_below << " below, F " << c.fraction);
    thermal_shaper::ThermalShaper node(call, p, placeholder.data(), nullptr);
    node.pass_budget = 4.0f;
    node.level_fraction = c.fraction;
    Field pit(5, 5);
    pit.at(2, 2) = -1.0f;
    thermal_shaper::LaplacianLevel level(thermal_shaper::Extent<2>{5, 5}, nullptr,
                                         usm_ptr<float, 2>(5, 5, queue, pit.data(), false, false),
                                         usm_ptr<float, 2>());
    node.process_level<0, false>(level, c.levels_below);
    queue.wait();
    const std::vector<float> result = read_back(level.heights);
    EXPECT_NEAR(result[2 * 5 + 2], -std::pow(1.0f - 0.7071f, static_cast<float>(c.passes)), 1e-5f);
    for (int i = 0; i < 25; ++i) {
      if (i != 2 * 5 + 2) {
        EXPECT_EQ(result[i], 0.0f) << i;
      }
    }
  }
}

TEST(ThermalShaperBudget, NormalisedOverTheLevels) {
  EXPECT_EQ(thermal_shaper::normalised_pass_budget(0.5f, 1), 64.0f);
  // r = 0.25: 64 / (1 + 0.25)
  EXPECT_FLOAT_EQ(thermal_shaper::normalised_pass_budget(0.0f, 2), 51.2f);
  // r = 0.5: 64 / (1 + 0.5 + 0.25)
  EXPECT_FLOAT_EQ(thermal_shaper::normalised_pass_budget(1.0f, 3), 64.0f / 1.75f);
}

// Reconstruction with detail_gain 1 restores the finer level; with 0 it is
// the upsampled coarser level.
TEST(ThermalShaperLevels, DetailGain) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const int cols = 9, rows = 6;  // odd width: the last column sits past the coarse image
  const Field input = thermal_test::rough_terrain(cols, rows, 3.0f);
  for (const float gain : {1.0f, 0.0f}) {
    SCOPED_TRACE(gain);
    Field host = input;
    thermal_shaper::LaplacianLevel top(thermal_shaper::Extent<2>{cols, rows}, nullptr,
                                       usm_ptr<float, 2>(cols, rows, queue, host.data(), false, false),
                                       usm_ptr<float, 2>());
    auto coarse = top.create_subsequent_level();
    EXPECT_EQ(coarse->size.x, 4);
    EXPECT_EQ(coarse->size.y, 3);
    ThermalShaperParameters p{};
    p.detail_gain = gain;
    coarse->reconstruct_previous_level(p);
    queue.wait();

    std::vector<float> fine(input.values.size()), small(coarse->heights.count());
    queue.memcpy(fine.data(), top.heights.get(), fine.size() * sizeof(float)).wait();
    queue.memcpy(small.data(), coarse->heights.get(), small.size() * sizeof(float)).wait();
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const float expected =
            gain == 1.0f ? input.at(x, y)
                         : resampling::upsample_value_magic(small.data(), sycl::int2(x, y),
                                                            sycl::int2(4, 3));
        EXPECT_NEAR(fine[y * cols + x], expected, 1e-5f) << x << "," << y;
      }
    }
  }
}

}  // namespace

namespace {

// Whatever allocation fails, the host heights never stay negated: on the CPU
// they are untouched until the final blend.
TEST_F(ThermalShaperTest, FailurePartWayLeavesTheInputInPlace) {
  const Field input = thermal_test::rough_terrain(16, 16, 3.0f);
  const sycl::device device = queue.queue().get_device();
  ThermalShaperParameters p = single_level_shaper(16, 16, 0.5f, 1.0f);
  p.level_scale = 0.5f;  // three levels
  bool completed = false;
  int failures = 0;
  for (int successes = 0; !completed && successes < 40; ++successes) {
    SCOPED_TRACE(successes);
    Field field = input;
    hostsycl::fail_allocations_after(device, successes);
    const int status = shape(field, p);
    hostsycl::clear_faults(device);
    if (status == 0) {
      completed = true;
      EXPECT_NE(field.values, input.values);
    } else {
      ++failures;
      EXPECT_EQ(status, 2);
      EXPECT_EQ(field.values, input.values);
    }
  }
  EXPECT_TRUE(completed);
  // Failures at the copy, the level arrays and the scratch arrays of passes.
  EXPECT_GE(failures, 5);
}

}  // namespace

namespace {

TEST_F(ThermalShaperTest, DeviceWithOwnMemoryMatchesTheCpu) {
  const Field input = thermal_test::rough_terrain(16, 12, 3.0f);
  const Field mask = thermal_test::rough_terrain(16, 12, 1.0f, 7);
  ThermalShaperParameters p = single_level_shaper(16, 12, 0.7f, 0.8f);
  p.level_scale = 0.25f;  // log2(16 x 0.25) = 2 levels
  p.detail_gain = 0.9f;
  Field on_cpu = input;
  ASSERT_EQ(shape(on_cpu, p, mask.values.data()), 0);

  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description("Shaper Test GPU")});
  {
    sycl::queue gpu_queue{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
    Field on_gpu = input;
    const HostCallbacks table = recording_callbacks(recording);
    EXPECT_EQ(ThermalShaper_Process(&gpu_queue, on_gpu.data(), mask.values.data(), &p, &table), 0);
    EXPECT_EQ(on_gpu.values, on_cpu.values);
    EXPECT_NE(on_gpu.values, input.values);
  }
  hostsycl::restore_default_devices();
}

}  // namespace

namespace {

// Device-array levels stop before a side would reach zero (five levels on
// 16 x 16, three on 64 x 4), but an argument beyond that still shapes the
// levels built with their own run indices and the argument's budget.
TEST_F(ThermalShaperTest, ArgumentsBeyondTheSizeCapStillCount) {
  const struct {
    const char* name;
    int cols, rows;
    float a, b;
  } cases[] = {
      {"square", 16, 16, 5.0f, 7.0f},
      {"elongated", 64, 4, 3.0f, 5.0f},
      {"elongated, fractional", 64, 4, 3.0f, 3.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Field input = thermal_test::rough_terrain(c.cols, c.rows, 4.0f);
    ThermalShaperParameters p = single_level_shaper(c.cols, c.rows, 0.5f, 1.0f);
    Field at_a = input, at_b = input;
    p.level_scale = std::exp2(c.a) / static_cast<float>(c.cols);
    ASSERT_EQ(shape(at_a, p), 0);
    p.level_scale = std::exp2(c.b) / static_cast<float>(c.cols);
    ASSERT_EQ(shape(at_b, p), 0);
    EXPECT_NE(at_a.values, at_b.values);
  }
}

}  // namespace
