// vantor_host shaper: the thermal shaper (ThermalShaper_Process).
#include "command.h"

namespace vantor_host {
namespace {

// These initial values apply when an option is absent, and the option help below repeats them as
// text.
struct ShaperSettings {
  float horizontal_size = 4000.0f;
  float vertical_scale = 1000.0f;
  float mix = 1.0f;
  float strength = 1.0f;
  float detail_gain = 1.0f;
} settings;

// Filled by the node's resolve callback, which must succeed before run_shaper calls through it.
decltype(&ThermalShaper_Process) thermal_shaper = nullptr;

// Copies the settings into the engine's parameter block, derives the level scale and passes the
// engine's status back unchanged. The heights are handed over as a bare pointer, so their count
// must equal width times height.
int run_shaper(void* queue, Heightfield& field) {
  ThermalShaperParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.vertical_scale = settings.vertical_scale;
  parameters.horizontal_size = settings.horizontal_size;
  // The pyramid has about log2(width * level_scale / vertical_scale) levels:
  // down to a coarsest level of about 32 cells across.
  parameters.level_scale = settings.vertical_scale / 32.0f;
  parameters.mix = settings.mix;
  parameters.strength = settings.strength;
  parameters.detail_gain = settings.detail_gain;
  return thermal_shaper(queue, field.heights.data(), nullptr, &parameters, host_callbacks());
}

// The heights are this node's sole result, so it needs no output callback of its own, unlike the
// pattern nodes.
const HeightfieldNode node{
    .task = "thermal shaper",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "ThermalShaper_Process", thermal_shaper);
    },
    .accept_input = nullptr,
    .run = run_shaper,
    .write_outputs = nullptr,
};

// The positive lower bound on the vertical scale matters because the level formula in run_shaper
// divides by it.
const CommandRegistrar registrar({
    .name = "shaper",
    .summary = "slope-limited reshaping over a pyramid (ThermalShaper_Process)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--horizontal-size", "S", "world size across the width (default 4000)",
                         settings.horizontal_size, 1e-3f, 1e7f),
            float_option("--vertical-scale", "S",
                         "world height of one height unit (default 1000)",
                         settings.vertical_scale, 1e-3f, 1e7f),
            float_option("--mix", "M", "0 keeps the input, 1 the shaped field (default 1)",
                         settings.mix, 0.0f, 1.0f),
            float_option("--strength", "S",
                         "pass strength; negative shapes the heights, positive the "
                         "negated heights (default 1)",
                         settings.strength, -100.0f, 100.0f),
            float_option("--detail-gain", "G", "factor on each level's detail band (default 1)",
                         settings.detail_gain, 0.0f, 100.0f),
        },
    .run = [](const CommonSettings& common) { return run_heightfield_node(common, node); },
});

}  // namespace
}  // namespace vantor_host
