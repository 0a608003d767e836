// Records shared by the debris host code and its kernels. Same layout on the
// host and on the device; only debris::Parameters crosses the C boundary.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>

#include "device/hash_random.hpp"
#include "vantor/debris.h"

namespace debris {

// Rocks per batch: the size of every per-rock device array.
inline constexpr uint32_t batch_capacity = 1024;
// Steps each rock slides per batch.
inline constexpr uint32_t simulation_steps = 1000;
// Warp textures: warp_rows rows of warp_columns values.
inline constexpr std::size_t warp_rows = 512;
inline constexpr std::size_t warp_columns = 256;

// Read-only device context derived once per call from the parameters.
struct GlobalContext {
  Parameters params;
  float cells_per_unit;  // float(N) / world_size
  float units_per_cell;  // world_size / float(N); read by no kernel
  float slope_scale;     // (float(N) * 0.5) * height_scale / world_size
  float gravity;         // 9.81
  float time_step;       // 0.03
};

struct ParticlePos {
  sycl::float4 position;  // x, y in world units; z always 0; w rock size
};

struct ParticleSim {
  sycl::float2 velocity;          // horizontal, world units per unit time
  sycl::float4 surface_velocity;  // x, y, z used; w never read
  uint8_t active;                 // 1 while simulated
};

struct ParticleRen {
  uint8_t flag;  // set and tested by nothing
  sycl::float2 cell_position;
  sycl::float2 placed_position;
  uint32_t seed;        // 31 bits
  uint32_t work_count;  // (3 * floor(cell_size) + 1)^2, saturated; 0 when not rendered
  float cell_size;
  float relative_size;
  float strength;
  sycl::float2 gradient;
  float gradient_length;
  float base_height;
};

// A faceted rock over its local unit square: the smallest of five plane
// heights a*x + b*y + c.
struct SharpRock {
  struct Plane {
    float a, b, c;
  };
  Plane side0, side1, side2, side3, top;

  // Fills the planes from the seed: a pyramid over a jittered quadrilateral
  // (base angle phase .. phase + 0.1 turns), cut by a tilted top.
  void init(uint32_t seed, float phase);
  float height(sycl::float2 local) const {
    const auto at = [&](const Plane& p) { return p.a * local.x() + p.b * local.y() + p.c; };
    const auto lower = [](float x, float y) { return x < y ? x : y; };
    return lower(lower(lower(at(side0), at(side1)), lower(at(side2), at(side3))), at(top));
  }
};

// What rock_sample needs of a rock that every item of its footprint shares:
// worked out once a rock, the same operations on the same values.
struct RockFrame {
  sycl::float2 d;      // downhill unit direction
  float stretch;       // profile stretch along the slope
  float bend;
  float shrink;        // rock size to the unit square
  float lift;          // steep-ground gain of the height
  float row_offset;    // warp row offset, in texels
  float id;
};

// The part of a rock's footprint that lies on the grid: rows
// [row_begin, row_end) and columns [column_begin, column_end) of its footprint
// rows. Items outside it could not write, so they are never launched; this
// bounds a batch's work by rocks x cells however large the rocks are.
struct FootprintWindow {
  uint32_t row_begin, row_end;
  uint32_t column_begin, column_end;
};

static_assert(sizeof(GlobalContext) == 68 && alignof(GlobalContext) == 4);
static_assert(offsetof(GlobalContext, params) == 0);
static_assert(offsetof(GlobalContext, cells_per_unit) == 48);
static_assert(offsetof(GlobalContext, units_per_cell) == 52);
static_assert(offsetof(GlobalContext, slope_scale) == 56);
static_assert(offsetof(GlobalContext, gravity) == 60);
static_assert(offsetof(GlobalContext, time_step) == 64);
static_assert(sizeof(ParticlePos) == 16);
static_assert(sizeof(ParticleSim) == 48 && alignof(ParticleSim) == 16);
static_assert(offsetof(ParticleSim, velocity) == 0);
static_assert(offsetof(ParticleSim, surface_velocity) == 16);
static_assert(offsetof(ParticleSim, active) == 32);
static_assert(sizeof(ParticleRen) == 64 && alignof(ParticleRen) == 8);
static_assert(offsetof(ParticleRen, flag) == 0);
static_assert(offsetof(ParticleRen, cell_position) == 8);
static_assert(offsetof(ParticleRen, placed_position) == 16);
static_assert(offsetof(ParticleRen, seed) == 24);
static_assert(offsetof(ParticleRen, work_count) == 28);
static_assert(offsetof(ParticleRen, cell_size) == 32);
static_assert(offsetof(ParticleRen, relative_size) == 36);
static_assert(offsetof(ParticleRen, strength) == 40);
static_assert(offsetof(ParticleRen, gradient) == 48);
static_assert(offsetof(ParticleRen, gradient_length) == 56);
static_assert(offsetof(ParticleRen, base_height) == 60);
static_assert(sizeof(SharpRock::Plane) == 12 && sizeof(SharpRock) == 60);

namespace detail {

// A k-draw: the raw value of the state scaled by k * 2^-32, one constant.
inline float scaled_draw(uint32_t state, float k_times_two_to_minus_32) {
  return static_cast<float>(state * hash_random_multiplier - 1u) * k_times_two_to_minus_32;
}

inline float fract(float t) { return t - sycl::floor(t); }

// Plane z = a*x + b*y + c through three points (x, y, z).
inline SharpRock::Plane plane_through(sycl::float3 p0, sycl::float3 p1, sycl::float3 p2) {
  const float x0 = p0.x(), y0 = p0.y(), z0 = p0.z();
  const float x1 = p1.x(), y1 = p1.y(), z1 = p1.z();
  const float x2 = p2.x(), y2 = p2.y(), z2 = p2.z();
  const float d = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
  const float inverse = 1.0f / d;
  return SharpRock::Plane{
      (z0 * (y1 - y2) + z1 * (y2 - y0) + z2 * (y0 - y1)) * inverse,
      (x0 * (z1 - z2) + x1 * (z2 - z0) + x2 * (z0 - z1)) * inverse,
      (x0 * (y1 * z2 - y2 * z1) + x1 * (y2 * z0 - y0 * z2) + x2 * (y0 * z1 - y1 * z0)) * inverse};
}

}  // namespace detail

inline void SharpRock::init(uint32_t seed, float phase) {
  uint32_t sigma[12];
  sigma[0] = seed + 47u;
  if (sigma[0] == 0u) sigma[0] = hash_random_zero_replacement;
  for (int i = 1; i < 12; ++i) {
    sigma[i] = sigma[i - 1];
    xorshift32(sigma[i]);
  }
  constexpr float k01 = 0.1f * 0x1p-32f, k02 = 0.2f * 0x1p-32f;
  constexpr float k08 = 0.8f * 0x1p-32f, k17 = 1.7f * 0x1p-32f;
  using detail::scaled_draw;
  const float alpha = phase + scaled_draw(sigma[1], k01);
  const float theta[4] = {alpha + scaled_draw(sigma[2], k02),
                          (alpha + 0.25f) + scaled_draw(sigma[3], k02),
                          (alpha + 0.5f) + scaled_draw(sigma[4], k02),
                          (alpha + 0.75f) + scaled_draw(sigma[5], k02)};
  // Corners on (approximately) the circle of radius 0.5 around the centre.
  sycl::float3 corner[4];
  for (int k = 0; k < 4; ++k) {
    const float s = 2.0f * detail::fract(theta[k] - 0.25f) - 1.0f;
    const float cx = (4.0f * s) * (1.0f - sycl::fabs(s));
    const float t = 2.0f * detail::fract(theta[k]) - 1.0f;
    const float cy = (-4.0f * t) * (1.0f - sycl::fabs(t));
    corner[k] = sycl::float3(0.5f * cx + 0.5f, 0.5f * cy + 0.5f, 0.0f);
  }
  const float w = 0.1f + scaled_draw(sigma[6], k08), w2 = 0.9f - scaled_draw(sigma[6], k08);
  const float v = 0.1f + scaled_draw(sigma[7], k08), v2 = 0.9f - scaled_draw(sigma[7], k08);
  const auto xy = [](sycl::float3 p) { return sycl::float2(p.x(), p.y()); };
  const sycl::float2 apex_xy = v * (w * xy(corner[0]) + w2 * xy(corner[1])) +
                               v2 * (w * xy(corner[2]) + w2 * xy(corner[3]));
  const sycl::float3 apex(apex_xy.x(), apex_xy.y(), 2.0f);
  const float h0 = 0.3f + scaled_draw(sigma[8], k17);
  const float h1 = 0.3f + scaled_draw(sigma[9], k17);
  const float h2 = 0.3f + scaled_draw(sigma[10], k17);
  // Top triangle: equilateral in the circle of radius 0.5, pointing up or down.
  const bool up = unit_float(sigma[11]) < 0.5f;
  const sycl::float3 q0(0.5f, up ? 1.0f : 0.0f, h0);
  const sycl::float3 q1(up ? 0.0669873f : 0.9330127f, up ? 0.25f : 0.75f, h1);
  const sycl::float3 q2(up ? 0.9330127f : 0.0669873f, up ? 0.25f : 0.75f, h2);
  side0 = detail::plane_through(corner[0], corner[1], apex);
  side1 = detail::plane_through(corner[1], corner[2], apex);
  side2 = detail::plane_through(corner[2], corner[3], apex);
  side3 = detail::plane_through(corner[3], corner[0], apex);
  top = detail::plane_through(q0, q1, q2);
}

}  // namespace debris
