// vantor_host cellular / stamp: the pattern generators (Cellular3D_Render,
// StampInstancer_Populate).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Set by each command's run lambda before it calls run_heightfield_node. The write_outputs
// callbacks receive only the field, so write_with_second_image reaches the output options through
// this pointer.
const CommonSettings* common_settings = nullptr;

// The heights as usual, then the node's second image (values, ids) when a
// path for it is given.
bool write_with_second_image(const Heightfield& field, const std::string& path,
                             const std::vector<float>& image) {
  // The heights go first, and a failure there ends the export before the second image is tried. An
  // empty path after that counts as success, since the second image is optional.
  if (!write_heightfield_outputs(*common_settings, field)) return false;
  if (path.empty()) return true;
  std::string error;
  // The image borrows the field's width and height, so it must hold one float per cell in the same
  // row order as the heights.
  if (write_png16(path, Heightfield{field.width, field.height, image}, error)) return true;
  report_error(error);
  return false;
}

// The initial values are the defaults when an option is not given. The help texts below repeat
// them by hand, so change both together.
struct CellularSettings {
  float cell_scale = 16.0f;
  float inset = 0.05f;
  float jitter = 0.8f;
  float vertical_cells = 8.0f;
  int32_t generator = 1;
  std::string values_png;
} cellular_settings;

// Null until the node's resolve callback finds the export; run calls through it, so resolve has to
// succeed first.
decltype(&Cellular3D_Render) cellular_render = nullptr;
// Kept outside the run callback because write_outputs reads it after run has returned.
std::vector<float> cellular_values;

const HeightfieldNode cellular_node{
    .task = "cellular pattern",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "Cellular3D_Render", cellular_render);
    },
    .accept_input = nullptr,
    .run = [](void* queue, Heightfield& field) {
      // Value-initialised, so a parameter that is not assigned below reaches the engine as zero.
      Cellular3DParameters p{};
      p.width = static_cast<int32_t>(field.width);
      p.height = static_cast<int32_t>(field.height);
      p.cell_scale = cellular_settings.cell_scale;
      p.inset = cellular_settings.inset;
      // Square cells across the longer side.
      const float longer = static_cast<float>(std::max(field.width, field.height));
      // Dividing both sides by the longer one gives the two axes the same extent per pixel: a
      // 1024x512 field gets 1.0 and 0.5. Using 1.0 for both would stretch the cells on such a
      // field.
      p.extent_x = static_cast<float>(field.width) / longer;
      p.extent_y = static_cast<float>(field.height) / longer;
      p.extent_z = 1.0f;
      // The vertical scale is passed as two terms rather than a quotient. The defaults give 8 over
      // 16, half as many cells over the height range as across the longer side.
      p.z_scale_numerator = cellular_settings.vertical_cells;
      p.z_scale_denominator = cellular_settings.cell_scale;
      p.jitter_x = p.jitter_y = p.jitter_z = cellular_settings.jitter;
      p.generator = cellular_settings.generator;
      // The engine gets a bare pointer, so the buffer must have its full size before the call.
      // assign also clears values left by an earlier run.
      cellular_values.assign(field.heights.size(), 0.0f);
      return cellular_render(queue, field.heights.data(), nullptr, cellular_values.data(), &p,
                             host_callbacks());
    },
    .write_outputs = [](const Heightfield& field) {
      return write_with_second_image(field, cellular_settings.values_png, cellular_values);
    },
};

// Constructed during static initialisation. The settings and the node it uses stand above it
// because objects within one source file are initialised in order.
const CommandRegistrar cellular_registrar({
    .name = "cellular",
    .summary = "3-D cellular blocks cut against the terrain (Cellular3D_Render)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--cell-scale", "S", "cells across the longer side (default 16)",
                         cellular_settings.cell_scale, 0.0f, 512.0f),
            float_option("--inset", "I", "block inset in cells (default 0.05)",
                         cellular_settings.inset, 0.0f, 1.0f),
            float_option("--jitter", "J", "feature-point jitter in cells (default 0.8)",
                         cellular_settings.jitter, 0.0f, 1.0f),
            float_option("--vertical-cells", "N", "cells over the height range (default 8)",
                         cellular_settings.vertical_cells, 0.0f, 4096.0f),
            int_option("--generator", "G", "0 congruential, 1 xorshift (default 1)",
                       cellular_settings.generator, 0, 1),
            text_option("--values", "PATH", "block values as a 16-bit PNG",
                        cellular_settings.values_png),
        },
    .run = [](const CommonSettings& common) {
      // Must precede run_heightfield_node, whose write_outputs callback dereferences the pointer.
      common_settings = &common;
      return run_heightfield_node(common, cellular_node);
    },
});

struct StampSettings {
  int32_t count = 2000;
  int32_t footprint = 24;
  float height = 0.05f;
  std::string ids_png;
} stamp_settings;

decltype(&StampInstancer_Populate) stamp_populate = nullptr;
// One float per cell, filled by the stamp node's run and read later by its write_outputs.
std::vector<float> stamp_ids;

// Two tiles: a cone and a flat-topped mesa, stacked vertically.
std::vector<float> make_tiles(int32_t side, float height) {
  // The tiles share one buffer that is side columns wide and 2 * side rows high. The zero fill is
  // what cells outside the circles keep.
  std::vector<float> tiles(2 * static_cast<size_t>(side) * side, 0.0f);
  const float r = 0.5f * static_cast<float>(side);
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      // Distance from the tile centre to the pixel centre, as a fraction of the radius. With side
      // 24, r is 12 and pixel (0, 11) gives hypot(-11.5, -0.5) / 12, about 0.96, so it lies just
      // inside the circle.
      const float d = std::hypot(x + 0.5f - r, y + 0.5f - r) / r;
      if (d >= 1.0f) continue;
      tiles[static_cast<size_t>(y) * side + x] = height * (1.0f - d);
      // The mesa starts side rows further down. Its top is 0.6 * height out to d = 0.6, and the
      // slope meets it there without a step, as 1.5 * (1 - 0.6) is 0.6; at d = 0.8 it is down to
      // 0.3 * height.
      tiles[static_cast<size_t>(side + y) * side + x] = height * (d < 0.6f ? 0.6f : 1.5f * (1.0f - d));
    }
  return tiles;
}

const HeightfieldNode stamp_node{
    .task = "stamping",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "StampInstancer_Populate", stamp_populate);
    },
    .accept_input = nullptr,
    .run = [](void* queue, Heightfield& field) {
      const int32_t side = stamp_settings.footprint;
      // Tiles and instances are locals handed over as raw pointers, so they have to stay alive
      // until stamp_populate returns.
      std::vector<float> tiles = make_tiles(side, stamp_settings.height);
      std::vector<StampInstancerInstance> instances(static_cast<size_t>(stamp_settings.count));
      // A fixed seed makes the placement repeat from run to run. It must not be zero, because the
      // shifts and xors below would then yield zero forever.
      uint32_t x = 0x9e3779b9u;
      auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The upper 24 bits fit a float exactly, so the result lies in [0, 1) and never rounds up
        // to 1. A shifted value of 0x800000 gives 0.5.
        return static_cast<float>(x >> 8) * 0x1p-24f;
      };
      for (size_t i = 0; i < instances.size(); ++i) {
        // Each instance draws x first and then y. Adding or reordering draws changes the placement
        // of all later instances.
        instances[i].position[0] = next() * static_cast<float>(field.width);
        instances[i].position[1] = next() * static_cast<float>(field.height);
        // Even instances take stamp 0 and odd ones stamp 1, which spreads the two tiles evenly
        // over the instances.
        instances[i].stamp = static_cast<uint32_t>(i % 2);
      }
      StampInstancerParameters p{};
      p.width = static_cast<int32_t>(field.width);
      p.height = static_cast<int32_t>(field.height);
      p.stamp_width = side;
      // The stamp image covers both tiles, hence twice the side, while the footprint below is a
      // single tile. This has to match the layout built by make_tiles.
      p.stamp_height = 2 * side;
      p.footprint_width = side;
      p.footprint_height = side;
      p.instance_count = stamp_settings.count;
      stamp_ids.assign(field.heights.size(), 0.0f);
      return stamp_populate(queue, field.heights.data(), stamp_ids.data(), tiles.data(),
                            instances.data(), &p, host_callbacks());
    },
    .write_outputs = [](const Heightfield& field) {
      return write_with_second_image(field, stamp_settings.ids_png, stamp_ids);
    },
};

// The lower bound of 1 on the footprint keeps the radius that make_tiles divides by above zero.
const CommandRegistrar stamp_registrar({
    .name = "stamp",
    .summary = "stamps generated tiles at random places by maximum (StampInstancer_Populate)",
    .groups = kHeightfieldNode,
    .options =
        {
            int_option("--count", "N", "instances (default 2000)", stamp_settings.count, 0,
                       10000000),
            int_option("--footprint", "P", "tile side in pixels (default 24)",
                       stamp_settings.footprint, 1, 1024),
            float_option("--stamp-height", "H", "tile height (default 0.05)",
                         stamp_settings.height, -10.0f, 10.0f),
            text_option("--ids", "PATH", "instance ids as a 16-bit PNG", stamp_settings.ids_png),
        },
    .run = [](const CommonSettings& common) {
      common_settings = &common;
      return run_heightfield_node(common, stamp_node);
    },
});

}  // namespace
}  // namespace vantor_host
