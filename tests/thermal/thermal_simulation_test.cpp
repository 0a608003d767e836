// ThermalSimulation through its C export on the CPU device.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "support/suite_device.hpp"
#include "thermal/thermal.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal_test::Field;
using Recording = CallbackLog;

struct Outputs {
  Field heights, loose, loosened;
  int status = -1;
};

// Runs the export on a copy of `input` with the given masks and record.
Outputs run(void* queue, const Field& input, const ThermalParameters& p, Recording& recording,
            const float* weathering_mask = nullptr, const float* removal_mask = nullptr,
            float loose_fill = 0.0f) {
  Outputs out{input, Field(input.cols, input.rows, loose_fill),
              Field(input.cols, input.rows, loose_fill)};
  const HostCallbacks table = recording_callbacks(recording);
  out.status = ThermalSimulation(queue, out.heights.data(), out.loose.data(),
                                 out.loosened.data(), weathering_mask, removal_mask, &p, &table);
  return out;
}

bool all_finite(const Field& f) {
  for (float v : f.values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The state after exactly `steps` steps of a single-level run, stepping the
// kernels by hand on a level over copies of the input.
Outputs reference_steps(const Field& input, const ThermalParameters& p, int steps) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const sycl::range<2> range(input.rows, input.cols), one(1, 1);
  Field heights = input;
  Outputs out{input, Field(input.cols, input.rows), Field(input.cols, input.rows)};
  {
    thermal::LaplacianLevel level(thermal::Buffer(heights.data(), range), thermal::Buffer(range),
                                  thermal::Buffer(range), thermal::Buffer(one),
                                  thermal::Buffer(one), queue);
    thermal::StepValues values = thermal::step_values_for(p, level);
    values.talus_threshold = values.drop_threshold = 0.0f;  // a single level runs without
    for (int h = 0; h < steps; ++h) {
      thermal::run_main_step(queue, level, values);
      thermal::swap(level.heights, level.next_heights);
      thermal::swap(level.loose, level.next_loose);
    }
    out.heights.values = read_back(level.heights);
    out.loose.values = read_back(level.loose);
    out.loosened.values = read_back(level.loosened);
  }
  return out;
}

class ThermalSimulationTest : public ::testing::Test {
 protected:
  CpuQueue queue;
  Recording recording;
};

TEST_F(ThermalSimulationTest, MissingRequiredInputAnswers3WithOneErrorLine) {
  Field heights(4, 4), loose(4, 4), loosened(4, 4);
  ThermalParameters p = test_records::single_level_thermal(4, 4, 3);
  ThermalParameters empty = p;
  empty.width = 0;
  const HostCallbacks table = recording_callbacks(recording);
  const struct {
    const char* name;
    void* queue;
    float *heights, *loose, *loosened;
    const ThermalParameters* record;
  } cases[] = {
      {"queue", nullptr, heights.data(), loose.data(), loosened.data(), &p},
      {"loose", queue.handle(), heights.data(), nullptr, loosened.data(), &p},
      {"loosened", queue.handle(), heights.data(), loose.data(), nullptr, &p},
      {"record", queue.handle(), heights.data(), loose.data(), loosened.data(), nullptr},
      {"empty size", queue.handle(), heights.data(), loose.data(), loosened.data(), &empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording = Recording{};
    EXPECT_EQ(ThermalSimulation(c.queue, c.heights, c.loose, c.loosened, nullptr, nullptr,
                                c.record, &table),
              3);
    ASSERT_EQ(recording.errors.size(), 1u);
    EXPECT_EQ(recording.errors[0].rfind("Error: ", 0), 0u) << recording.errors[0];
    EXPECT_EQ(recording.total_calls(), 1u);
  }
}

// Without heights the top level is the one-cell placeholder: every kernel
// runs over that cell, so only the first cell of loose and loosened is
// cleared (a single cell has no slope and stays 0); the rest is not touched.
TEST_F(ThermalSimulationTest, NullHeightsRunsOverOneCell) {
  for (const bool with_mask : {false, true}) {
    SCOPED_TRACE(with_mask);
    recording = Recording{};
    Field loose(4, 3, 7.0f), loosened(4, 3, 7.0f);
    const Field mask(4, 3, 1.0f);
    ThermalParameters p = test_records::single_level_thermal(4, 3, 5);
    p.use_weathering_mask = p.use_removal_mask = with_mask;
    const HostCallbacks table = recording_callbacks(recording);
    EXPECT_EQ(ThermalSimulation(queue.handle(), nullptr, loose.data(), loosened.data(),
                                with_mask ? mask.values.data() : nullptr,
                                with_mask ? mask.values.data() : nullptr, &p, &table),
              0);
    EXPECT_EQ(loose.values[0], 0.0f);
    EXPECT_EQ(loosened.values[0], 0.0f);
    for (size_t i = 1; i < loose.values.size(); ++i) {
      EXPECT_EQ(loose.values[i], 7.0f) << i;
      EXPECT_EQ(loosened.values[i], 7.0f) << i;
    }
    EXPECT_DOUBLE_EQ(recording.progress.back(), 100.0);
    EXPECT_EQ(recording.reserved, recording.released);
  }
}

TEST_F(ThermalSimulationTest, OddAndEvenStepCountsDeliverTheLastStep) {
  const Field input = thermal_test::rough_terrain(9, 7, 3.0f);
  for (int steps : {1, 2, 3}) {
    SCOPED_TRACE(steps);
    const ThermalParameters p = test_records::single_level_thermal(9, 7, steps);
    const Outputs out = run(queue.handle(), input, p, recording);
    ASSERT_EQ(out.status, 0);
    const Outputs expected = reference_steps(input, p, steps);
    EXPECT_EQ(out.heights.values, expected.heights.values);
    EXPECT_EQ(out.loose.values, expected.loose.values);
    EXPECT_EQ(out.loosened.values, expected.loosened.values);
  }
}

TEST_F(ThermalSimulationTest, LooseArraysAreClearedOnEntry) {
  const Field input = thermal_test::rough_terrain(8, 8, 3.0f);
  const ThermalParameters p = test_records::single_level_thermal(8, 8, 4);
  const Outputs clean = run(queue.handle(), input, p, recording);
  const Outputs dirty = run(queue.handle(), input, p, recording, nullptr, nullptr, 123.0f);
  EXPECT_EQ(clean.heights.values, dirty.heights.values);
  EXPECT_EQ(clean.loose.values, dirty.loose.values);
  EXPECT_EQ(clean.loosened.values, dirty.loosened.values);
}

TEST_F(ThermalSimulationTest, Masks) {
  const Field input = thermal_test::rough_terrain(8, 8, 3.0f);
  ThermalParameters p = test_records::single_level_thermal(8, 8, 6);
  const Outputs plain = run(queue.handle(), input, p, recording);
  ASSERT_EQ(plain.status, 0);

  // Flags without masks: the placeholders are never read.
  p.use_weathering_mask = p.use_removal_mask = true;
  const Outputs flags_only = run(queue.handle(), input, p, recording);
  EXPECT_EQ(flags_only.heights.values, plain.heights.values);

  // A zero weathering mask loosens nothing, so nothing moves.
  const Field zeros(8, 8, 0.0f), ones(8, 8, 1.0f);
  p.use_removal_mask = false;
  const Outputs no_weathering = run(queue.handle(), input, p, recording, zeros.values.data());
  EXPECT_EQ(no_weathering.heights.values, input.values);
  EXPECT_EQ(no_weathering.loosened.sum(), 0.0);

  // A full removal mask at strength 1 removes whatever arrives.
  p.use_weathering_mask = false;
  p.use_removal_mask = true;
  p.removal_strength = 1.0f;
  const Outputs removed = run(queue.handle(), input, p, recording, nullptr, ones.values.data());
  EXPECT_LT(removed.heights.sum(), plain.heights.sum());
  EXPECT_LT(removed.loose.sum(), plain.loose.sum());
}

// Cancellation during the only (top) level: the host receives the state
// after the step whose report saw the cancellation.
TEST_F(ThermalSimulationTest, CancelDuringTopLevelDeliversThatStep) {
  const Field input = thermal_test::rough_terrain(8, 6, 3.0f);
  const struct {
    int steps, expected_steps;
  } cases[] = {{40, 2}, {20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    recording = Recording{};
    recording.cancel_after_queries = 0;
    const Outputs cancelled =
        run(queue.handle(), input, test_records::single_level_thermal(8, 6, c.steps), recording);
    EXPECT_EQ(cancelled.status, 1);
    ASSERT_EQ(recording.progress.size(), 2u);
    EXPECT_EQ(recording.progress[0], 0.0);
    EXPECT_DOUBLE_EQ(recording.progress[1], 5.0);
    EXPECT_EQ(recording.reserved, recording.released);

    const Outputs expected = reference_steps(
        input, test_records::single_level_thermal(8, 6, c.steps), c.expected_steps);
    EXPECT_EQ(cancelled.heights.values, expected.heights.values);
    EXPECT_EQ(cancelled.loose.values, expected.loose.values);
    EXPECT_EQ(cancelled.loosened.values, expected.loosened.values);
  }
}

// Three levels on 64 x 64: the coarsest holds more than 5 % of the work, so
// the first report (and the cancellation) falls inside it.
TEST_F(ThermalSimulationTest, CancelDuringCoarseLevelStillReconstructsTheTop) {
  const Field input = thermal_test::rough_terrain(64, 64, 20.0f);
  ThermalParameters p = test_records::single_level_thermal(64, 64, 1);
  p.level_scale = 1.0f;
  p.horizontal_size = 8.0f;  // log2(64 / 8) = 3 levels
  p.vertical_scale = 0.125f;
  p.duration = 0.02f;
  const Outputs full = run(queue.handle(), input, p, recording);
  ASSERT_EQ(full.status, 0);
  EXPECT_DOUBLE_EQ(recording.progress.back(), 100.0);

  recording = Recording{};
  recording.cancel_after_queries = 0;
  const Outputs cancelled = run(queue.handle(), input, p, recording);
  EXPECT_EQ(cancelled.status, 1);
  ASSERT_EQ(recording.progress.size(), 2u);
  EXPECT_EQ(recording.cancel_queries, 1);
  EXPECT_TRUE(all_finite(cancelled.heights) && all_finite(cancelled.loose) &&
              all_finite(cancelled.loosened));
  // The coarse work reached every cell of the top through reconstruction.
  EXPECT_NE(cancelled.heights.values, input.values);
  EXPECT_NE(cancelled.heights.values, full.heights.values);
  EXPECT_GT(cancelled.loosened.sum(), 0.0);
  EXPECT_LT(cancelled.loosened.sum(), full.loosened.sum());
}

TEST_F(ThermalSimulationTest, ProgressReachesTheEndForEveryLevelCount) {
  const struct {
    const char* name;
    int cols, rows;
    float level_scale, horizontal_size;
  } cases[] = {
      {"fractional single level", 8, 8, 0.5f, 16.0f},   // a = -2
      {"level_scale 0", 8, 8, 0.0f, 16.0f},              // a = -inf
      {"several levels", 16, 16, 1.0f, 2.0f},            // a = 3
      {"more levels than the short side allows", 32, 5, 64.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording = Recording{};
    ThermalParameters p = test_records::single_level_thermal(c.cols, c.rows, 1);
    p.level_scale = c.level_scale;
    p.horizontal_size = c.horizontal_size;
    p.duration = 0.02f;
    const Outputs out = run(queue.handle(), thermal_test::rough_terrain(c.cols, c.rows, 2.0f), p,
                            recording);
    EXPECT_EQ(out.status, 0);
    ASSERT_FALSE(recording.progress.empty());
    // The thresholds are repeated sums of 5 % of the total, which may round
    // just past the total: the last report then comes one step early.
    EXPECT_GT(recording.progress.back(), 95.0);
    EXPECT_LE(recording.progress.back(), 100.0);
    EXPECT_EQ(recording.cancel_queries, static_cast<int>(recording.progress.size()) - 1);
    EXPECT_TRUE(all_finite(out.heights));
  }
}

// A finite budget whose first 5 percent no host would wait for (here
// 2^31 - 1 steps a level): the host is still asked between reports, and its
// cancellation ends the run. A hang fails by the test's timeout.
TEST_F(ThermalSimulationTest, HugeFiniteDurationIsCancelledBeforeItsFirstReport) {
  const struct {
    const char* name;
    float level_scale, horizontal_size;
  } cases[] = {{"single level", 2.0f, 8.0f}, {"two levels", 1.0f, 2.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording = Recording{};
    recording.cancel_after_queries = 0;
    ThermalParameters p = test_records::single_level_thermal(8, 8, 1);
    p.level_scale = c.level_scale;
    p.horizontal_size = c.horizontal_size;
    p.duration = 1e30f;
    const Outputs out = run(queue.handle(), thermal_test::rough_terrain(8, 8, 2.0f), p, recording);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(recording.progress, std::vector<double>{0.0});
    EXPECT_EQ(recording.cancel_queries, 1);
    EXPECT_EQ(recording.reserved, recording.released);
    EXPECT_TRUE(all_finite(out.heights) && all_finite(out.loose) && all_finite(out.loosened));
  }
}

// Scales that would divide by zero or infinity, and a budget no host could
// stop, are refused before the frame: no callback, arrays untouched.
TEST_F(ThermalSimulationTest, UnusableScalesAndInfiniteDurationAnswer3BeforeTheFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = 1e-40f;
  const struct {
    const char* name;
    float horizontal_size, vertical_scale, duration, level_scale;
  } cases[] = {
      {"horizontal_size 0", 0.0f, 1.0f, 0.002f, 1.0f},
      {"level_scale 0 and horizontal_size 0", 0.0f, 1.0f, 0.002f, 0.0f},
      {"horizontal_size -0", -0.0f, 1.0f, 0.002f, 1.0f},
      {"denormal horizontal_size", denormal, 1.0f, 0.002f, 1.0f},
      {"infinite horizontal_size", inf, 1.0f, 0.002f, 1.0f},
      {"NaN horizontal_size", nan, 1.0f, 0.002f, 1.0f},
      {"vertical_scale 0", 3.0f, 0.0f, 0.002f, 1.0f},
      {"vertical_scale -0", 3.0f, -0.0f, 0.002f, 1.0f},
      {"denormal vertical_scale", 3.0f, -denormal, 0.002f, 1.0f},
      {"infinite vertical_scale", 3.0f, -inf, 0.002f, 1.0f},
      {"NaN vertical_scale", 3.0f, nan, 0.002f, 1.0f},
      {"infinite duration", 3.0f, 1.0f, inf, 1.0f},
      {"minus infinite duration", 3.0f, 1.0f, -inf, 1.0f},
  };
  const Field input = thermal_test::rough_terrain(12, 10, 2.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording = Recording{};
    ThermalParameters p = test_records::single_level_thermal(12, 10, 1);
    p.horizontal_size = c.horizontal_size;
    p.vertical_scale = c.vertical_scale;
    p.duration = c.duration;
    p.level_scale = c.level_scale;
    const Outputs out = run(queue.handle(), input, p, recording, nullptr, nullptr, 7.0f);
    EXPECT_EQ(out.status, 3);
    ASSERT_EQ(recording.errors.size(), 1u);
    EXPECT_EQ(recording.total_calls(), 1u);
    EXPECT_EQ(out.heights.values, input.values);
    EXPECT_EQ(out.loose.values, Field(12, 10, 7.0f).values);
  }
  // Usable values stay usable: a negative vertical scale runs.
  recording = Recording{};
  ThermalParameters p = test_records::single_level_thermal(12, 10, 1);
  p.vertical_scale = -2.0f;
  EXPECT_EQ(run(queue.handle(), input, p, recording).status, 0);
}

TEST_F(ThermalSimulationTest, UnusualRecordsFinishWithFiniteHeights) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    int cols, rows;
    float level_scale, horizontal_size, duration, talus_angle;
  } cases[] = {
      {"smallest normal horizontal_size", 12, 10, 1.0f, 1.17549435e-38f, 0.002f, 30.0f},
      {"NaN duration", 12, 10, 1.0f, 3.0f, nan, 30.0f},
      {"negative duration", 12, 10, 1.0f, 3.0f, -1.0f, 30.0f},
      {"infinite level scale", 12, 10, inf, 3.0f, 0.002f, 30.0f},
      {"negative talus angle", 12, 10, 1.0f, 3.0f, 0.002f, -40.0f},
      {"odd and wide", 33, 3, 8.0f, 1.0f, 0.002f, 30.0f},
      {"odd and tall", 3, 33, 8.0f, 1.0f, 0.002f, 30.0f},
      {"one column", 1, 9, 8.0f, 1.0f, 0.002f, 30.0f},
      {"one cell", 1, 1, 8.0f, 1.0f, 0.002f, 30.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording = Recording{};
    ThermalParameters p = test_records::single_level_thermal(c.cols, c.rows, 1);
    p.level_scale = c.level_scale;
    p.horizontal_size = c.horizontal_size;
    p.duration = c.duration;
    p.talus_angle = c.talus_angle;
    const Outputs out = run(queue.handle(), thermal_test::rough_terrain(c.cols, c.rows, 2.0f), p,
                            recording);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(all_finite(out.heights));
    EXPECT_EQ(recording.reserved, recording.released);
  }
}

}  // namespace

namespace {

TEST_F(ThermalSimulationTest, AsynchronousErrorAnswers3EvenWhenCancelled) {
  const Field input = thermal_test::rough_terrain(8, 8, 3.0f);
  recording.cancel_after_queries = 0;
  sycl::queue& node_queue = queue.queue();
  recording.on_cancel_query = [&] { hostsycl::raise_async_error(node_queue, "injected device fault"); };
  const Outputs out =
      run(queue.handle(), input, test_records::single_level_thermal(8, 8, 40), recording);
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(recording.reserved, recording.released);
}

// On an emulated GPU with its own memory, the level buffers allocate device
// storage; a failure there is the frame's memory-allocation error.
TEST_F(ThermalSimulationTest, AllocationFailureAnswers2WithOneMessage) {
  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description("Thermal Test GPU")});
  const sycl::device gpu{sycl::gpu_selector_v};
  sycl::queue gpu_queue{gpu, sycl::property::queue::in_order()};
  const Field input = thermal_test::rough_terrain(8, 8, 3.0f);
  ThermalParameters p = test_records::single_level_thermal(8, 8, 4);
  p.level_scale = 1.0f;
  p.horizontal_size = 2.0f;  // three levels
  for (int successes : {1, 3, 8}) {  // the first allocation is the memory probe
    SCOPED_TRACE(successes);
    recording = Recording{};
    hostsycl::fail_allocations_after(gpu, successes);
    const Outputs out = run(&gpu_queue, input, p, recording);
    hostsycl::clear_faults(gpu);
    EXPECT_EQ(out.status, 2);
    ASSERT_EQ(recording.errors.size(), 1u);
    EXPECT_NE(recording.errors[0].find("Memory allocation error on device"), std::string::npos);
    EXPECT_EQ(recording.reserved.size(), 1u);
    EXPECT_EQ(recording.reserved, recording.released);
  }
  recording = Recording{};
  const Outputs out = run(&gpu_queue, input, p, recording);
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.heights.values, input.values);
  hostsycl::restore_default_devices();
}

}  // namespace

namespace {

// A device with its own memory copies the arrays in and back; the result is
// the one the CPU computes in place, also after an odd number of steps.
TEST_F(ThermalSimulationTest, DeviceWithOwnMemoryMatchesTheCpu) {
  const Field input = thermal_test::rough_terrain(12, 9, 3.0f);
  ThermalParameters p = test_records::single_level_thermal(12, 9, 3);
  p.level_scale = 1.0f;
  p.horizontal_size = 3.0f;  // two levels
  const Outputs on_cpu = run(queue.handle(), input, p, recording);
  ASSERT_EQ(on_cpu.status, 0);

  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description("Thermal Test GPU")});
  {
    sycl::queue gpu_queue{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
    const Outputs on_gpu = run(&gpu_queue, input, p, recording);
    EXPECT_EQ(on_gpu.status, 0);
    EXPECT_EQ(on_gpu.heights.values, on_cpu.heights.values);
    EXPECT_EQ(on_gpu.loose.values, on_cpu.loose.values);
    EXPECT_EQ(on_gpu.loosened.values, on_cpu.loosened.values);
  }
  hostsycl::restore_default_devices();
}

}  // namespace

namespace {

// Buffer levels halve a 16 x 16 field to one cell and then pass that cell
// down, so every level the argument asks for exists. Where a level would get
// no rows (32 x 5 stops at 1 x 8), the levels built keep the argument's run
// indices and fraction, so a fractional argument still changes the result.
TEST_F(ThermalSimulationTest, EveryLevelCountTheFieldAllowsChangesTheResult) {
  const struct {
    const char* name;
    int cols, rows;
    float level_scale_a, level_scale_b;  // 2^a with horizontal_size = cols
  } cases[] = {
      {"square, 5 and 6 levels", 16, 16, 32.0f, 64.0f},
      {"square, 6 and 7 levels", 16, 16, 64.0f, 128.0f},
      {"square, 5 and 5.5 levels", 16, 16, 32.0f, 45.254834f},
      {"elongated, 3 and 3.5 levels", 32, 5, 8.0f, 11.313708f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThermalParameters p = test_records::single_level_thermal(c.cols, c.rows, 1);
    p.duration = 0.01f;
    const Field input = thermal_test::rough_terrain(c.cols, c.rows, 4.0f);
    p.level_scale = c.level_scale_a;
    const Outputs a = run(queue.handle(), input, p, recording);
    p.level_scale = c.level_scale_b;
    const Outputs b = run(queue.handle(), input, p, recording);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_NE(a.loosened.values, b.loosened.values);
    EXPECT_TRUE(all_finite(b.heights));
  }
}

}  // namespace
