// vantor_host erosion: particle hydraulic erosion (ParallelErosionSimulation).
#include <algorithm>
#include <optional>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Erodes the heightfield in place with the engine's particle simulation and leaves the writing to
// the node's default output step. Options and the common seed are gathered in settings,
// run_erosion turns them into the engine's parameter record, and erosion_feature_size supplies the
// landform size when the user gives none. The engine function is reached through
// erosion_simulation, which resolve must have filled before run_erosion is called.
struct ErosionSettings {
  float duration = 32.0f;
  float horizontal_size = 4000.0f;
  float vertical_scale = 1000.0f;
  float strength = 0.5f;
  // Stays empty unless --feature-size is given, because the default depends on the field's shape
  // and is known only at run time.
  std::optional<float> feature_size;
  uint32_t seed = 1;
} settings;

decltype(&ParallelErosionSimulation) erosion_simulation = nullptr;

// The erosion pyramid follows log2(width / horizontal_size * feature_size / 2);
// a fifth of the shorter side gives a coarsest level of 10 to 20 cells and
// stays below the engine's soft limit.
float erosion_feature_size(const Heightfield& field, float horizontal_size) {
  // A 1024 x 512 field of horizontal size 4000 gives 0.2 * 4000 * 512 / 1024 = 400. In the pyramid
  // formula the horizontal size cancels out and a tenth of the shorter side remains: log2(51.2),
  // about 5.7. Five halvings of 512 cells leave 16. The width must not be zero.
  return 0.2f * horizontal_size * static_cast<float>(std::min(field.width, field.height)) /
         static_cast<float>(field.width);
}

int run_erosion(void* queue, Heightfield& field) {
  ParallelErosionParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.horizontal_size = settings.horizontal_size;
  parameters.vertical_scale = settings.vertical_scale;
  parameters.feature_size =
      settings.feature_size.value_or(erosion_feature_size(field, settings.horizontal_size));
  parameters.duration = settings.duration;
  parameters.seed = settings.seed;
  parameters.strength = settings.strength;
  // From here to strength_blend the values are fixed and have no option; changing one alters the
  // result of every erosion run.
  parameters.shaping_strength = 0.5f;
  parameters.shaping_blend = 0.5f;
  parameters.shaping_scale = 0.1f;
  parameters.slope_factor = 1.0f;
  parameters.limit_angle = 40.0f;
  parameters.low_slope_rate = 0.5f;
  parameters.low_slope_angle = 5.0f;
  parameters.band_rate = 0.5f;
  parameters.band_angle = 25.0f;
  parameters.strength_blend = 0.1f;
  const size_t cells = field.heights.size();
  // The engine fills these per-cell maps, but they are dropped on return; the eroded terrain comes
  // back through field.heights.
  std::vector<float> flow(cells), sediment(cells), eroded(cells);
  return erosion_simulation(queue, field.heights.data(), nullptr, flow.data(), sediment.data(),
                            nullptr, eroded.data(), &parameters, host_callbacks());
}

const HeightfieldNode node{
    .task = "erosion",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "ParallelErosionSimulation", erosion_simulation);
    },
    .accept_input = nullptr,
    .run = run_erosion,
    .write_outputs = nullptr,
};

const CommandRegistrar registrar({
    .name = "erosion",
    .summary = "particle hydraulic erosion (ParallelErosionSimulation)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--duration", "T", "iteration budget (default 32)", settings.duration,
                         0.0f, 1000.0f),
            float_option("--horizontal-size", "S", "world size across the width (default 4000)",
                         settings.horizontal_size, 1e-3f, 1e7f),
            float_option("--vertical-scale", "S",
                         "world height of one height unit (default 1000)",
                         settings.vertical_scale, 1e-3f, 1e7f),
            float_option("--strength", "S", "erosion strength (default 0.5)", settings.strength,
                         0.0f, 1000.0f),
            optional_float_option(
                "--feature-size", "S",
                "world size of the largest landforms (default: a fifth of the shorter side)",
                settings.feature_size, 0.001f, 1e7f),
        },
    .run = [](const CommonSettings& common) {
      // Replaces the default seed on each run and must precede the node call, where run_erosion
      // reads it.
      settings.seed = common.seed;
      return run_heightfield_node(common, node);
    },
});

}  // namespace
}  // namespace vantor_host
