// The particle walks of FlowSimulation and the fold of each batch as plain
// loops over row-major arrays, the yardstick of the engine's walk kernels
// (bench/flow_bench.cpp). Pit filling, seeding, the shuffles and the batch
// schedule are the engine's own host steps and are not timed.
//
// The particles of a batch are shared among OpenMP threads
// (OMP_NUM_THREADS) in small chunks; visits are atomic integer adds of 1, as
// in the engine, and a batch's count becomes the float that adds of 1.0
// would sum to (exact below 2^24, which no count here reaches), so the
// results match the engine's bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace flow_reference {

struct Vec2 {
  float x, y;
};

// The sampler and turning of both particle walks (flow, colour transport).

constexpr uint32_t kDirectionMask = 31u;

inline int clamped_index(float q, int extent, int offset) {
  float v = q < -1.0f ? -1.0f : q;  // fmax(q, -1): q unless smaller
  const float e = static_cast<float>(extent);
  v = v > e ? e : v;
  const int i = static_cast<int>(v) + offset;
  return i < 0 ? 0 : (i > extent - 1 ? extent - 1 : i);
}

// Bilinear height and gradient, cell values at cell centres.
inline float measure(const float* h, int rows, int cols, Vec2 p, Vec2& g) {
  const float qx = p.x - 0.5f, qy = p.y - 0.5f;
  const float fx = qx - std::floor(qx), fy = qy - std::floor(qy);
  const int x0 = clamped_index(qx, cols, 0), x1 = clamped_index(qx, cols, 1);
  const int y0 = clamped_index(qy, rows, 0), y1 = clamped_index(qy, rows, 1);
  const float* r0 = h + std::ptrdiff_t{y0} * cols;
  const float* r1 = h + std::ptrdiff_t{y1} * cols;
  const float a00 = r0[x0], a01 = r0[x1], a10 = r1[x0], a11 = r1[x1];
  g = Vec2{(a01 - a00) * (1.0f - fy) + (a11 - a10) * fy, (a10 - a00) * (1.0f - fx) + (a11 - a01) * fx};
  return (a00 * (1.0f - fx) + a01 * fx) * (1.0f - fy) + (a10 * (1.0f - fx) + a11 * fx) * fy;
}

// v / |v| for a nonzero v; tiny and huge vectors rescaled by a power of two
// first, infinite ones taken by their signs.
inline Vec2 unit_vector(Vec2 v) {
  const float squared = v.x * v.x + v.y * v.y;
  if (squared >= std::numeric_limits<float>::min() && squared <= std::numeric_limits<float>::max()) {
    const float l = std::sqrt(squared);
    return Vec2{v.x / l, v.y / l};
  }
  if (std::isnan(v.x) || std::isnan(v.y)) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return Vec2{nan, nan};
  }
  Vec2 s;
  if (std::isinf(v.x) || std::isinf(v.y)) {
    s.x = std::isinf(v.x) ? std::copysign(1.0f, v.x) : std::copysign(0.0f, v.x);
    s.y = std::isinf(v.y) ? std::copysign(1.0f, v.y) : std::copysign(0.0f, v.y);
  } else {
    const int e = std::ilogb(std::fmax(std::fabs(v.x), std::fabs(v.y)));
    s.x = std::ldexp(v.x, -e);
    s.y = std::ldexp(v.y, -e);
  }
  const float l = std::sqrt(s.x * s.x + s.y * s.y);
  return Vec2{s.x / l, s.y / l};
}

// The traced area [0, cols - 1) x [0, rows - 1).
struct Area {
  float x_end, y_end;
  bool contains(Vec2 p) const { return p.x >= 0.0f && p.x < x_end && p.y >= 0.0f && p.y < y_end; }
};

struct Batch {
  uint32_t start, short_count, long_count;
  float norm;
};

// rows x cols arrays: heights (the pit-filled working heights, fed back
// into), flow (accumulated, cleared by the caller) and visits (scratch, zero
// on entry and left zero).
struct Fields {
  int32_t rows, cols;
  float* heights;
  float* flow;
  uint32_t* visits;
};

// Walks the batches in turn: short traces of short_steps, long ones of
// long_steps, each batch folded into flow and heights before the next.
// particles[i] is walked with the seed of its index in the shuffled list,
// indices[i], so the list can be in the walk order that keeps the threads in
// different parts of the field.
void run_batches(const Fields& f, const Vec2* particles, const uint32_t* indices, const Vec2* directions,
                 const Batch* batches, int32_t batch_count, uint32_t seed, uint32_t short_steps,
                 uint32_t long_steps, float feedback);

}  // namespace flow_reference
