// vantor_host color-transport: carries the colours of a generated colour image
// downhill (ColorTransportSimulation) and writes them as an RGB PNG.
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Paints a grid of coloured tiles over the input terrain, hands heights and colours to the
// engine's ColorTransportSimulation, and writes the resulting colours as an 8-bit RGB PNG in place
// of the heights. The option setters fill the settings first; the registered run lambda then adds
// the seed and the output path and starts run_heightfield_node, whose callbacks receive just a
// queue and a field. File-level variables therefore carry the rest: the settings into the run, and
// the colour planes from the run to the writer.
struct ColorTransportSettings {
  float length = 1.0f;
  float intensity = 1.0f;
  float blend = 0.9f;
  float strength = 1.0f;
  float distance = 0.05f;
  int32_t no_jitter = 0;
  int32_t tile = 32;
  uint32_t seed = 1;
  std::string out_png;
} settings;

// Null until the node's resolve callback has succeeded, so run_color_transport must not be called
// before that.
decltype(&ColorTransportSimulation) color_transport_simulation = nullptr;
// Red, green and blue as separate planes, one float per cell. The engine gets pointers into them
// and write_colours reads the same arrays afterwards.
std::vector<float> channels[3];

// Tiles of distinct colours, so the transport shows as streaks of one
// tile's colour running into the next.
void generate_colour_tiles(const Heightfield& field) {
  const size_t cells = field.heights.size();
  for (auto& channel : channels) channel.assign(cells, 0.0f);
  // At least 1 by the range of --tile, so the divisions below never divide by zero.
  const uint32_t tile = static_cast<uint32_t>(settings.tile);
  for (uint32_t y = 0; y < field.height; ++y) {
    for (uint32_t x = 0; x < field.width; ++x) {
      // Integer division gives all cells of a tile one hash: with tiles of 32, x = 64..95 all
      // yield 2. The unsigned products wrap, so a seed reproduces its image.
      uint32_t h = (x / tile) * 73856093u ^ (y / tile) * 19349663u ^ settings.seed * 83492791u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      // Widened before the multiplication, which could otherwise wrap at 32 bits.
      const size_t i = static_cast<size_t>(y) * field.width + x;
      // The three low bytes of the hash become red, green and blue; a byte of 128 gives 128 / 255
      // = 0.502.
      for (int c = 0; c < 3; ++c) channels[c][i] = static_cast<float>((h >> (8 * c)) & 0xFFu) / 255.0f;
    }
  }
}

int run_color_transport(void* queue, Heightfield& field) {
  ColorTransportParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.length = settings.length;
  parameters.intensity = settings.intensity;
  parameters.blend = settings.blend;
  parameters.strength = settings.strength;
  parameters.distance = settings.distance;
  parameters.no_jitter = settings.no_jitter != 0;
  parameters.seed = settings.seed;
  // Has to precede the data() calls below, since assign may reallocate the planes.
  generate_colour_tiles(field);
  return color_transport_simulation(queue, field.heights.data(), channels[0].data(),
                                    channels[1].data(), channels[2].data(), nullptr, nullptr,
                                    &parameters, host_callbacks());
}

bool write_colours(const Heightfield& field) {
  std::vector<float> rgb(field.heights.size() * 3);
  for (size_t i = 0; i < field.heights.size(); ++i) {
    // Interleaves the planes: the blue of cell 2 lands at 3 * 2 + 2 = 8.
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = channels[c][i];
  }
  return write_rgb_output(settings.out_png, field.width, field.height, rgb, 8);
}

const HeightfieldNode node{
    .task = "color transport",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "ColorTransportSimulation", color_transport_simulation);
    },
    .accept_input = nullptr,
    .run = run_color_transport,
    .write_outputs = write_colours,
};

const CommandRegistrar registrar({
    .name = "color-transport",
    .summary = "carries a generated colour image downhill, RGB PNG out (ColorTransportSimulation)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--length", "L", "trace length per unit of width (default 1)",
                         settings.length, 0.0f, 64.0f),
            float_option("--intensity", "I",
                         "weight of the carried colours against a cell's own (default 1)",
                         settings.intensity, -0.09f, 2.0f),
            float_option("--blend", "F", "fraction blended in per batch (default 0.9)",
                         settings.blend, 0.0f, 1.0f),
            float_option("--strength", "S", "feedback of each batch into the heights (default 1)",
                         settings.strength, -1000.0f, 1000.0f),
            float_option("--distance", "D", "pick-up distance control, 0..1 (default 0.05)",
                         settings.distance, 0.0f, 1.0f),
            int_option("--no-jitter", "0|1", "1: paths follow the heights only (default 0)",
                       settings.no_jitter, 0, 1),
            int_option("--tile", "N", "side of the generated colour tiles in cells (default 32)",
                       settings.tile, 1, 16384),
        },
    .run = [](const CommonSettings& common) {
      // Both copies must be made before the node runs: the tiles and parameters read the seed,
      // write_colours the path.
      settings.seed = common.seed;
      settings.out_png = common.out_png;
      return run_heightfield_node(common, node);
    },
    .output = "the transported colours",
    .output_image = OutputImage::kRgb8,
});

}  // namespace
}  // namespace vantor_host
