// Pinned results of the step kernels and of a whole run: rough terrain with
// masks, odd sizes whose rows end in a partial vector, and fields without an
// interior. A change of any bit changes the hash. Every instruction-set
// variant of the kernels that this processor can run must give them too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/each_instruction_set.hpp"
#include "support/float_hash.hpp"
#include "support/suite_device.hpp"
#include "thermal/thermal.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal::Buffer;
using thermal::LaplacianLevel;
using thermal_test::Field;

using test_support::fnv1a;

// A field of values in [0, 1] that varies from cell to cell.
Field pattern(int cols, int rows, int period, float scale) {
  Field field(cols, rows);
  for (int i = 0; i < cols * rows; ++i) field.values[i] = static_cast<float>(i % period) * scale;
  return field;
}

Buffer buffer_of(const Field& field) {
  return make_buffer(static_cast<size_t>(field.rows), static_cast<size_t>(field.cols), field.values);
}

enum class Steps { main, main_without_thresholds, finishing };

struct StepCase {
  const char* name;
  Steps steps;
  int cols, rows;
  bool masks;
  uint32_t hash;  // of heights, loose, loosened and drop sum after the steps
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// Four steps of one kind on a level over rough terrain, as the step loop
// runs them (the current and next fields exchanged after each step); then
// heights, loose layer, loosened record and drop sum one after another.
std::vector<float> after_steps(const StepCase& c) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const sycl::range<2> range(c.rows, c.cols);
  const sycl::range<2> one(1, 1);
  LaplacianLevel level(buffer_of(thermal_test::rough_terrain(c.cols, c.rows, 6.0f, 7)),
                       Buffer(range), Buffer(range),
                       c.masks ? buffer_of(pattern(c.cols, c.rows, 11, 0.1f)) : Buffer(one),
                       c.masks ? buffer_of(pattern(c.cols, c.rows, 5, 0.25f)) : Buffer(one), queue);
  fill(level.loose, pattern(c.cols, c.rows, 7, 0.25f).values);
  ThermalParameters p = test_records::single_level_thermal(c.cols, c.rows, 4);
  p.curvature_bias = 0.6f;  // both curvature terms in play
  p.removal_strength = 0.3f;
  p.use_weathering_mask = c.masks ? 1 : 0;
  p.use_removal_mask = c.masks ? 1 : 0;
  thermal::StepValues values = thermal::step_values_for(thermal::Parameters(p), level);
  if (c.steps == Steps::main_without_thresholds) {
    values.talus_threshold = 0.0f;
    values.drop_threshold = 0.0f;
  }
  Buffer tilt_x(range), tilt_y(range);
  for (int step = 0; step < 4; ++step) {
    if (c.steps == Steps::finishing)
      thermal::run_finishing_step(queue, level, tilt_x, tilt_y, values);
    else
      thermal::run_main_step(queue, level, values);
    thermal::swap(level.heights, level.next_heights);
    thermal::swap(level.loose, level.next_loose);
  }
  std::vector<float> out;
  for (Buffer* b : {&level.heights, &level.loose, &level.loosened, &level.drop_sum}) {
    const std::vector<float> values = read_back(*b);
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

const StepCase kStepCases[] = {
    {"main", Steps::main, 37, 29, false, 879097461u},
    {"main_masks", Steps::main, 37, 29, true, 3684523224u},
    {"main_without_thresholds", Steps::main_without_thresholds, 37, 29, true, 2266888710u},
    {"main_no_interior", Steps::main, 2, 9, true, 877889269u},
    {"finishing", Steps::finishing, 37, 29, false, 201563157u},
    {"finishing_masks", Steps::finishing, 37, 29, true, 2869500975u},
    {"finishing_no_interior", Steps::finishing, 9, 2, true, 2263169181u},
    {"finishing_one_cell", Steps::finishing, 1, 1, false, 1257780834u},
};

class PinnedSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(PinnedSteps, GiveThePinnedResults) {
  EXPECT_EQ(fnv1a(after_steps(GetParam())), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(Cases, PinnedSteps, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_P(PinnedSteps, AreTheSameUnderEveryInstructionSet) {
  std::vector<float> baseline;
  for_each_variant([&](kernel_variants::InstructionSet level) {
    const std::vector<float> result = after_steps(GetParam());
    if (level == kernel_variants::InstructionSet::x86_64) baseline = result;
    EXPECT_TRUE(same_bytes(result, baseline));
    EXPECT_EQ(fnv1a(result), GetParam().hash);
  });
}

// A whole run through the C export: three levels, and on the top level main,
// finishing and closing steps.
uint32_t hash_of_three_level_run() {
  CpuQueue cpu;
  constexpr int kCols = 70, kRows = 52;
  Field heights = thermal_test::rough_terrain(kCols, kRows, 20.0f, 3);
  Field loose(kCols, kRows), loosened(kCols, kRows);
  const Field weathering = pattern(kCols, kRows, 13, 0.075f);
  ThermalParameters p = test_records::single_level_thermal(kCols, kRows, 1);
  p.level_scale = 4.0f * 2.0f;  // log2(70 x 8 / 70) = 3 levels
  p.duration = 0.03f;
  p.curvature_bias = 0.4f;
  p.use_weathering_mask = 1;
  EXPECT_EQ(ThermalSimulation(cpu.handle(), heights.data(), loose.data(), loosened.data(),
                              weathering.values.data(), nullptr, &p, &quiet_callbacks()),
            0);
  return fnv1a(loosened.values, fnv1a(loose.values, fnv1a(heights.values)));
}

constexpr uint32_t kThreeLevelRunHash = 742784458u;

TEST(PinnedRun, ThreeLevelsGiveThePinnedResultUnderEveryInstructionSet) {
  for_each_variant([](kernel_variants::InstructionSet) {
    EXPECT_EQ(hash_of_three_level_run(), kThreeLevelRunHash);
  });
}

}  // namespace
