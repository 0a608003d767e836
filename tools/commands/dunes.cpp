// vantor_host dunes: wind-blown sand over the terrain (DuneSimulation).
// The input is the bedrock; a uniform sand layer is laid on it. Writes the
// surface (bedrock + sand) to --out, the sand thickness and the wind trails
// as 16-bit grayscale PNGs of their own.
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Lays a uniform sand layer over the input heights, passes both to the engine's dune simulation
// and writes the surface plus two optional side images. The node ties the steps together: resolve
// fills dune_simulation, run_dunes calls through it and fills sand_field and trails_field, and
// write_outputs reads those two back, so each step relies on the one before. The callbacks receive
// no context of their own, which is why settings, the side fields and the common settings live at
// file scope.
struct DuneSettings {
  float duration = 0.02f;
  float sand = 0.02f;
  float repose_angle = 33.0f;
  float world_size = 4000.0f;
  float height_scale = 1000.0f;
  std::string sand_png = "sand.png";
  std::string trails_png = "wind_trails.png";
} settings;

decltype(&DuneSimulation) dune_simulation = nullptr;
Heightfield sand_field;
Heightfield trails_field;

bool accept_input(const Heightfield& field) {
  if (field.width < 2 || field.height < 2) {
    report_error("dunes needs a field of at least 2 x 2 cells");
    return false;
  }
  return true;
}

int run_dunes(void* queue, Heightfield& field) {
  DuneParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.duration = settings.duration;
  parameters.repose_angle = settings.repose_angle;
  parameters.world_size = settings.world_size;
  parameters.height_scale = settings.height_scale;
  // Both side fields are rebuilt at the input's size on each run, because the engine gets bare
  // pointers and relies on the width and height in parameters. The sand starts at the same depth
  // in each cell: the default 0.02 height units at a height scale of 1000 is 20 world units. The
  // trails start at zero.
  sand_field = Heightfield{field.width, field.height,
                           std::vector<float>(field.heights.size(), settings.sand)};
  trails_field = Heightfield{field.width, field.height, std::vector<float>(field.heights.size())};
  return dune_simulation(queue, field.heights.data(), sand_field.heights.data(),
                         trails_field.heights.data(), &parameters, host_callbacks());
}

// Streamlines pile up where the wind converges; a few such cells would take
// the whole grey range, so the densest half percent is clipped for viewing.
Heightfield trails_for_viewing() {
  Heightfield view = trails_field;
  std::vector<float> sorted = view.heights;
  if (sorted.empty()) return view;
  // Index of the 99.5th percentile. For 1000 cells it is 995, so at most four cells lie above the
  // limit; for a 2 x 2 field it is 3, the maximum, and nothing is clipped. It stays below the size
  // for any non-empty field, so dereferencing clip is valid.
  auto clip = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 995 / 1000);
  std::nth_element(sorted.begin(), clip, sorted.end());
  const float limit = *clip;
  // When trails cover less than half a percent of the cells the limit can be zero, and clipping to
  // it would blank the image, so the view then stays as it is.
  if (limit > 0.0f)
    for (float& v : view.heights) v = std::min(v, limit);
  return view;
}

bool write_outputs(const CommonSettings& common, const Heightfield& surface) {
  if (!write_heightfield_outputs(common, surface)) return false;
  report_non_finite("sand", sand_field);
  const Heightfield trails_view = trails_for_viewing();
  // The cast gives both tuples the same type, which the braced list needs, as sand_field is not
  // const and trails_view is. The list holds pointers, so trails_view has to stay alive through
  // the loop.
  for (const auto& [path, field, what] :
       {std::tuple{settings.sand_png, static_cast<const Heightfield*>(&sand_field), "sand thickness"},
        std::tuple{settings.trails_png, &trails_view, "wind trails, densest 0.5% clipped"}}) {
    if (path.empty()) continue;
    std::string error;
    if (!write_png16(path, *field, error)) {
      report_error(error);
      return false;
    }
    std::printf("wrote %s (%ux%u, 16-bit grayscale, %s)\n", path.c_str(), field->width,
                field->height, what);
  }
  return true;
}

// A copy of the settings of the current run, kept for the write_outputs lambda, which is handed
// the surface alone.
CommonSettings common_settings;

const HeightfieldNode node{
    .task = "dunes",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "DuneSimulation", dune_simulation);
    },
    .accept_input = accept_input,
    .run = run_dunes,
    .write_outputs = [](const Heightfield& surface) { return write_outputs(common_settings, surface); },
};

const CommandRegistrar registrar({
    .name = "dunes",
    .summary = "wind-blown sand dunes (DuneSimulation)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--duration", "T", "run length; 2560 steps per unit (default 0.02)",
                         settings.duration, 0.0f, 1000.0f),
            float_option("--sand", "D", "initial sand thickness in height units (default 0.02)",
                         settings.sand, 0.0f, 1e6f),
            float_option("--repose-angle", "DEG", "angle of repose in degrees (default 33)",
                         settings.repose_angle, 0.0f, 90.0f),
            float_option("--world-size", "S", "world size across the width (default 4000)",
                         settings.world_size, 1e-3f, 1e7f),
            float_option("--height-scale", "S", "world height of one height unit (default 1000)",
                         settings.height_scale, 1e-3f, 1e7f),
            text_option("--sand-out", "PATH", "sand thickness PNG (default sand.png; empty: none)",
                        settings.sand_png),
            text_option("--trails-out", "PATH",
                        "wind trail PNG (default wind_trails.png; empty: none)",
                        settings.trails_png),
        },
    .run =
        [](const CommonSettings& common) {
          // Has to come before the node runs, since the output step reads this copy.
          common_settings = common;
          return run_heightfield_node(common, node);
        },
});

}  // namespace
}  // namespace vantor_host
