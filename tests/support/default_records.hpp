// Parameter records the tests and benchmarks start from.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantor/vantor.h"

namespace test_records {

// Duration that gives exactly `steps` steps on a single-level thermal run
// (level-count argument 1, fraction 1): 2560 steps a unit, half a step rounds.
inline float thermal_duration_for_steps(int steps) {
  return (static_cast<float>(steps) - 0.5f) / 2560.0f;
}

// One pyramid level (log2(cols x 2 / cols) = 1) with cell size 1 in height
// units, `steps` steps.
inline ThermalParameters single_level_thermal(int cols, int rows, int steps) {
  ThermalParameters p{};
  p.width = cols;
  p.height = rows;
  p.duration = thermal_duration_for_steps(steps);
  p.weathering_rate = 1.0f;
  p.curvature_bias = 0.25f;
  p.talus_angle = 30.0f;
  p.level_scale = 2.0f;
  p.horizontal_size = static_cast<float>(cols);
  p.vertical_scale = 1.0f;
  p.removal_strength = 0.0f;
  return p;
}

// A single level (a < 1) with cell size 1: width x level_scale / vertical_scale = 1.
inline ThermalShaperParameters single_level_shaper(int cols, int rows, float strength, float mix) {
  ThermalShaperParameters p{};
  p.width = cols;
  p.height = rows;
  p.vertical_scale = 1.0f;
  p.horizontal_size = static_cast<float>(cols);
  p.level_scale = 1.0f / static_cast<float>(cols);
  p.mix = mix;
  p.strength = strength;
  p.detail_gain = 1.0f;
  return p;
}

// Close to what a host passes; the cell size is 1 on a level of `width` columns.
inline ParallelErosionParameters erosion_defaults(int32_t width, int32_t height) {
  ParallelErosionParameters p{};
  p.width = width;
  p.height = height;
  p.horizontal_size = static_cast<float>(width);
  p.vertical_scale = 1.0f;
  p.feature_size = 0.1f * static_cast<float>(width);
  p.duration = 4.0f;
  p.seed = 1234u;
  p.strength = 1.0f;
  p.shaping_strength = 0.5f;
  p.shaping_blend = 0.5f;
  p.shaping_scale = 0.0f;
  p.slope_factor = 1.0f;
  p.limit_angle = 30.0f;
  p.low_slope_rate = 0.5f;
  p.low_slope_angle = 5.0f;
  p.band_rate = 0.5f;
  p.band_angle = 20.0f;
  p.strength_blend = 0.5f;
  return p;
}

// One long trace crosses the field once (length 1); visits raise the heights
// by 1e-5 each.
inline FlowParameters flow_defaults(int32_t width, int32_t height) {
  FlowParameters p{};
  p.width = width;
  p.height = height;
  p.length = 1.0f;
  p.strength = 1.0f;
  p.seed = 3u;
  return p;
}

inline ColorTransportParameters color_transport_defaults(int32_t width, int32_t height) {
  ColorTransportParameters p{};
  p.width = width;
  p.height = height;
  p.length = 1.0f;
  p.intensity = 0.5f;
  p.blend = 0.5f;
  p.strength = 1.0f;
  p.distance = 0.3f;
  p.no_jitter = false;
  p.seed = 3u;
  return p;
}

// Duration that gives exactly `steps` dune iterations: 2560 a unit, half a
// step rounds up.
inline float dune_duration_for_steps(int steps) {
  return (static_cast<float>(steps) - 0.5f) / 2560.0f;
}

// A dune record with unit rise 1 (one unit of stored height between
// neighbouring cells is a slope of 1) and a 33 degree angle of repose.
inline DuneParameters dune_defaults(int32_t width, int32_t height, float duration) {
  DuneParameters p{};
  p.width = width;
  p.height = height;
  p.duration = duration;
  p.repose_angle = 33.0f;
  p.world_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  return p;
}

// `rocks` rocks of 1 to 5 world units on an N x N field of `world_size` units,
// one stored height unit a world unit.
inline DebrisParameters debris_defaults(uint32_t resolution, float world_size, uint32_t rocks = 0) {
  DebrisParameters p{};
  p.resolution = resolution;
  p.world_size = world_size;
  p.height_scale = 1.0f;
  p.particle_count = rocks;
  p.max_size = 5.0f;
  p.min_size = 1.0f;
  p.friction = 0.5f;
  p.bounce = 0.5f;
  p.seed = 1u;
  return p;
}

// The mesh rasterizer's record: w x h, unit scale and height scale, no
// rotation, offsets or displacement, no flags.
inline MeshRasterizerParameters mesh_parameters(int32_t width, int32_t height) {
  MeshRasterizerParameters p{};
  p.width = width;
  p.height = height;
  p.height_scale = 1.0f;
  p.scale = 1.0f;
  return p;
}

// Unit cells (world_size = width, height_scale 1), every flag off, white
// light of intensity 1, albedo 1, a sun at 45 degrees along +x, one sun ray,
// ambient sphere level 1, one hybrid level and the whole year at 45 degrees.
inline LightingParameters lighting_defaults(int32_t width, int32_t height) {
  LightingParameters p{};
  p.resolution = {width, height};
  p.world_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  p.sun_direction[0] = 0.70710677f;
  p.sun_direction[2] = 0.70710677f;
  p.sun_samples = 0;
  p.ao_quality = 1;
  p.hybrid_ao_quality = 1;
  p.hybrid_ao_levels = 1;
  p.exposure = 1.0f;
  p.sun_intensity = 1.0f;
  p.ambient_intensity = 1.0f;
  for (int c = 0; c < 3; ++c) {
    p.sun_color[c] = 1.0f;
    p.ambient_color[c] = 1.0f;
  }
  p.albedo = 1.0f;
  p.first_day = 1;
  p.last_day = 365;
  p.latitude = 45.0f;
  return p;
}

// A cellular grid of 32 cells across the unit extent and 16 layers over one
// height unit, inset 0.05, jitter 0.8, the xorshift generator.
inline Cellular3DParameters cellular_defaults(int32_t width, int32_t height) {
  Cellular3DParameters p{};
  p.width = width;
  p.height = height;
  p.cell_scale = 32.0f;
  p.inset = 0.05f;
  p.extent_x = p.extent_y = p.extent_z = 1.0f;
  p.z_scale_numerator = 16.0f;
  p.z_scale_denominator = 32.0f;
  p.jitter_x = p.jitter_y = p.jitter_z = 0.8f;
  p.generator = 1;
  return p;
}

// Gentle swells between 0.25 and 0.75 height units for the cellular cut.
inline std::vector<float> cellular_terrain(int32_t width, int32_t height) {
  std::vector<float> h(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      h[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          0.5f + 0.25f * std::sin(x * 0.01f) * std::cos(y * 0.013f);
  return h;
}

}  // namespace test_records
