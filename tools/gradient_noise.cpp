#include "gradient_noise.h"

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

uint32_t lattice_hash(int32_t ix, int32_t iy, uint32_t octave_seed) {
  return mix(static_cast<uint32_t>(ix) * 0x8da6b343u ^
             mix(static_cast<uint32_t>(iy) * 0xd8163841u ^ octave_seed));
}

struct Vector {
  float x, y;
};

// Sixteen unit gradients, none along an axis: axis-aligned gradients would
// leave a faint grid in the relief. Written out so every platform agrees.
constexpr Vector kGradients[16] = {
    {0.980785280f, 0.195090322f},   {0.831469612f, 0.555570233f},
    {0.555570233f, 0.831469612f},   {0.195090322f, 0.980785280f},
    {-0.195090322f, 0.980785280f},  {-0.555570233f, 0.831469612f},
    {-0.831469612f, 0.555570233f},  {-0.980785280f, 0.195090322f},
    {-0.980785280f, -0.195090322f}, {-0.831469612f, -0.555570233f},
    {-0.555570233f, -0.831469612f}, {-0.195090322f, -0.980785280f},
    {0.195090322f, -0.980785280f},  {0.555570233f, -0.831469612f},
    {0.831469612f, -0.555570233f},  {0.980785280f, -0.195090322f},
};

// The lattice point's gradient dotted with the offset (dx, dy) from it.
float corner(int32_t ix, int32_t iy, float dx, float dy, uint32_t octave_seed) {
  const Vector g = kGradients[lattice_hash(ix, iy, octave_seed) >> 28];
  return g.x * dx + g.y * dy;
}

// Quintic fade: continuous curvature at lattice lines.
float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Zero at every lattice point with a random slope there, so the lattice leaves
// no flat lines as value noise does (its slope vanishes along every line).
float gradient_noise(float x, float y, uint32_t octave_seed) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto ix = static_cast<int32_t>(fx);
  const auto iy = static_cast<int32_t>(fy);
  const float dx = x - fx;
  const float dy = y - fy;
  const float v00 = corner(ix, iy, dx, dy, octave_seed);
  const float v10 = corner(ix + 1, iy, dx - 1.0f, dy, octave_seed);
  const float v01 = corner(ix, iy + 1, dx, dy - 1.0f, octave_seed);
  const float v11 = corner(ix + 1, iy + 1, dx - 1.0f, dy - 1.0f, octave_seed);
  const float tx = fade(dx);
  const float ty = fade(dy);
  const float top = v00 + (v10 - v00) * tx;
  const float bottom = v01 + (v11 - v01) * tx;
  return top + (bottom - top) * ty;
}

// A random shift of one octave's lattice, 0..64 lattice cells each way.
float lattice_shift(uint32_t bits) { return static_cast<float>(bits >> 8) * (64.0f / 16777216.0f); }

}  // namespace

Heightfield generate_gradient_noise(uint32_t width, uint32_t height, const NoiseSettings& settings) {
  Heightfield field;
  field.width = width;
  field.height = height;
  field.heights.assign(size_t{width} * height, 0.0f);
  if (field.heights.empty()) return field;

  // Each octave doubles the frequency and turns the lattice by atan(3/4)
  // (about 37 degrees): the lattices of the octaves never line up, so no
  // direction or line is favoured.
  const float cell = 1.0f / static_cast<float>(std::max(width, height));
  Vector axis_x{settings.base_frequency * cell, 0.0f};
  Vector axis_y{0.0f, settings.base_frequency * cell};
  float amplitude = 1.0f;
  for (int octave = 0; octave < settings.octaves; ++octave) {
    const uint32_t octave_seed = mix(settings.seed ^ mix(static_cast<uint32_t>(octave) + 1u));
    const float shift_x = lattice_shift(mix(octave_seed ^ 0x68e31da4u));
    const float shift_y = lattice_shift(mix(octave_seed ^ 0xb5297a4du));
    for (uint32_t y = 0; y < height; ++y) {
      const float cy = static_cast<float>(y) + 0.5f;
      for (uint32_t x = 0; x < width; ++x) {
        const float cx = static_cast<float>(x) + 0.5f;
        const float u = (cx * axis_x.x + cy * axis_y.x) + shift_x;
        const float v = (cx * axis_x.y + cy * axis_y.y) + shift_y;
        field.heights[size_t{y} * width + x] += amplitude * gradient_noise(u, v, octave_seed);
      }
    }
    // Multiplying by 1.6 + 1.2i: twice the length, turned by atan(3/4).
    axis_x = {1.6f * axis_x.x - 1.2f * axis_x.y, 1.2f * axis_x.x + 1.6f * axis_x.y};
    axis_y = {1.6f * axis_y.x - 1.2f * axis_y.y, 1.2f * axis_y.x + 1.6f * axis_y.y};
    amplitude *= settings.gain;
  }

  const auto [lowest, highest] = std::minmax_element(field.heights.begin(), field.heights.end());
  const float low = *lowest;
  const float range = *highest - low;
  for (float& h : field.heights) {
    const float unit = range > 0.0f ? (h - low) / range : 0.0f;
    h = unit * unit;
  }
  return field;
}

}  // namespace vantor_host
