// vantor_host thermal: thermal erosion (ThermalSimulation).
#include <algorithm>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Defaults for options that are not given; the help texts state the same numbers and have to
// follow any change here.
struct ThermalSettings {
  float duration = 0.25f;
  float horizontal_size = 4000.0f;
  float vertical_scale = 1000.0f;
  float talus_angle = 35.0f;
  float weathering_rate = 1.0f;
  float curvature_bias = 0.25f;
} settings;

decltype(&ThermalSimulation) thermal_simulation = nullptr;

// The thermal pyramid has ceil(log2(width * level_scale / horizontal_size))
// levels. Aim for a coarsest level of about 64 cells on the shorter side: a
// narrow field never gets levels without rows, and the long threshold-free
// runs of the coarsest levels do not flatten the whole terrain.
float thermal_level_scale(const Heightfield& field, float horizontal_size) {
  // Uses the shorter side, so a 1024x256 field gets a ratio of 256 / 32 = 8 and 3 levels, where
  // the width would have given 32 and 5 levels.
  const auto shorter_side = static_cast<float>(std::min(field.width, field.height));
  // The floor of 1 covers sides below 32 cells: log2(1) asks for 0 levels, where a smaller ratio
  // would make the logarithm negative.
  const float coarse_ratio = std::max(1.0f, shorter_side / 32.0f);
  // Inserted into the formula above, width and horizontal_size cancel and ceil(log2(coarse_ratio))
  // remains. A 1024x1024 field with the default size gives 4000 * 32 / 1024 = 125, hence 5 levels.
  return horizontal_size * coarse_ratio / static_cast<float>(field.width);
}

// Fills the engine's parameter block from the settings and returns the engine's status as its own.
int run_thermal(void* queue, Heightfield& field) {
  ThermalParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.duration = settings.duration;
  parameters.weathering_rate = settings.weathering_rate;
  parameters.curvature_bias = settings.curvature_bias;
  parameters.talus_angle = settings.talus_angle;
  // Must receive the same horizontal size that is stored in the next line, or the two no longer
  // cancel and the level count shifts.
  parameters.level_scale = thermal_level_scale(field, settings.horizontal_size);
  parameters.horizontal_size = settings.horizontal_size;
  parameters.vertical_scale = settings.vertical_scale;
  // Fixed at zero, as the command has no option for it.
  parameters.removal_strength = 0.0f;
  // Zero-filled buffers with one float per cell for the engine's two material layers. They are
  // dropped on return, so the command keeps just the heights.
  std::vector<float> loose(field.heights.size()), loosened(field.heights.size());
  return thermal_simulation(queue, field.heights.data(), loose.data(), loosened.data(), nullptr,
                            nullptr, &parameters, host_callbacks());
}

const HeightfieldNode node{
    .task = "thermal erosion",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "ThermalSimulation", thermal_simulation);
    },
    .accept_input = nullptr,
    .run = run_thermal,
    .write_outputs = nullptr,
};

// The lower bound on the horizontal size keeps the divisor in the level formula above zero.
const CommandRegistrar registrar({
    .name = "thermal",
    .summary = "thermal erosion (ThermalSimulation)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--duration", "T", "iteration budget (default 0.25)", settings.duration,
                         0.0f, 1000.0f),
            float_option("--horizontal-size", "S", "world size across the width (default 4000)",
                         settings.horizontal_size, 1e-3f, 1e7f),
            float_option("--vertical-scale", "S",
                         "world height of one height unit (default 1000)",
                         settings.vertical_scale, 1e-3f, 1e7f),
            float_option("--talus-angle", "DEG", "talus angle in degrees (default 35)",
                         settings.talus_angle, 0.0f, 90.0f),
            float_option("--weathering-rate", "R", "material loosened per step (default 1)",
                         settings.weathering_rate, 0.0f, 1000.0f),
            float_option("--curvature-bias", "B",
                         "0 uniform, 0.25 by slope, 1 convex cells only (default 0.25)",
                         settings.curvature_bias, 0.0f, 1.0f),
        },
    .run = [](const CommonSettings& common) { return run_heightfield_node(common, node); },
});

}  // namespace
}  // namespace vantor_host
