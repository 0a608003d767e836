/*
 * Builds a terrain by summing octaves of value noise and rescaling the sum to 0..1. Each octave
 * hashes the corners of a square lattice into random values and blends them smoothly across each
 * cell. The hash depends only on the coordinates and the seed, so no table or state is kept
 * between calls.
 */
#include "value_noise.h"

#include <algorithm>
#include <cmath>

namespace vantor_host {
namespace {

// Integer finaliser: well-mixed bits from lattice coordinates, the same on
// every platform.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Casting to unsigned lets negative coordinates wrap in a defined way. iy is mixed before ix
// joins, so swapping the two gives a different hash.
float lattice_value(int32_t ix, int32_t iy, uint32_t octave_seed) {
  const uint32_t h = mix(static_cast<uint32_t>(ix) * 0x8da6b343u ^
                         mix(static_cast<uint32_t>(iy) * 0xd8163841u ^ octave_seed));
  // The top 24 bits fit a float exactly, giving 0 up to 16777215/16777216, never 1.
  return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

// Quintic fade: continuous slope at lattice lines, so no grid creases.
float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

float value_noise(float x, float y, uint32_t octave_seed) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto ix = static_cast<int32_t>(fx);
  const auto iy = static_cast<int32_t>(fy);
  // The fade maps 0 to 0, 0.5 to 0.5 and 1 to 1. Adjacent cells therefore meet at the same corner
  // values.
  const float tx = fade(x - fx);
  const float ty = fade(y - fy);
  const float v00 = lattice_value(ix, iy, octave_seed);
  const float v10 = lattice_value(ix + 1, iy, octave_seed);
  const float v01 = lattice_value(ix, iy + 1, octave_seed);
  const float v11 = lattice_value(ix + 1, iy + 1, octave_seed);
  const float top = v00 + (v10 - v00) * tx;
  const float bottom = v01 + (v11 - v01) * tx;
  return top + (bottom - top) * ty;
}

}  // namespace

Heightfield generate_value_noise(uint32_t width, uint32_t height, const NoiseSettings& settings) {
  Heightfield field;
  field.width = width;
  field.height = height;
  field.heights.assign(size_t{width} * height, 0.0f);
  if (field.heights.empty()) return field;

  const float cell = 1.0f / static_cast<float>(std::max(width, height));
  float frequency = settings.base_frequency;
  float amplitude = 1.0f;
  for (int octave = 0; octave < settings.octaves; ++octave) {
    // mix(0) is 0, so without the + 1 the first octave would use the seed unaltered.
    const uint32_t octave_seed = mix(settings.seed ^ mix(static_cast<uint32_t>(octave) + 1u));
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const float u = (static_cast<float>(x) + 0.5f) * cell * frequency;
        const float v = (static_cast<float>(y) + 0.5f) * cell * frequency;
        field.heights[size_t{y} * width + x] += amplitude * value_noise(u, v, octave_seed);
      }
    }
    frequency *= 2.0f;
    amplitude *= 0.5f;
  }

  const auto [lowest, highest] = std::minmax_element(field.heights.begin(), field.heights.end());
  // lowest and highest point into the array rewritten below, so their values are copied out first.
  // A flat field has range 0 and becomes all zeros.
  const float low = *lowest;
  const float range = *highest - low;
  for (float& h : field.heights) h = range > 0.0f ? (h - low) / range : 0.0f;
  return field;
}

}  // namespace vantor_host
