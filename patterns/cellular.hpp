// Cellular3D_Render: a jittered 3-D cell grid over the terrain; solid cells
// become blocks (Voronoi regions shrunk by the inset), cut against the
// heightfield from above.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "device/hash_random.hpp"
#include "device/progress_tracker.hpp"
#include "device/usm_ptr.hpp"
#include "patterns/pixel_index.hpp"
#include "vantor/patterns.h"

namespace cellular {

using patterns::clamped_index;

// The grid a record asks for, worked out before the frame.
struct GridPlan {
  float cell_scale = 0.0f;  // s after the 512 cap and the volume cap
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;  // cells per pixel (x, y), per height unit
  std::int32_t X = 0, Y = 0, Z = 0;       // cell counts
  std::uint64_t estimate_bytes = 0;

  std::int64_t cells() const { return std::int64_t{X} * Y * Z; }
};

// False when no grid can be built from the record: non-positive image size,
// negative or non-finite cells per pixel, or 2^31 cells or more (kernel ids
// and cell indices are 32-bit). Then *refusal, when given, receives the
// line that says why ("Error: width and height must be > 0").
bool plan_grid(const Cellular3DParameters& p, GridPlan& plan, const char** refusal = nullptr);

// The first cell layer: two cells below and beside the image on every side.
inline constexpr std::int32_t kGridMin = -2;

// Cell hash: FNV-1a over the three coordinate words, plus the seed.
inline std::uint32_t cell_hash(std::int32_t cx, std::int32_t cy, std::int32_t cz, std::uint32_t seed) {
  return fnv1a_words(cx, cy, cz) + seed;
}

// The two generators of the feature-point kernel; G selects one.
template <int G>
struct CellRandom;

// 16-bit outputs of a linear congruential generator.
template <>
struct CellRandom<0> {
  std::uint32_t state;
  explicit CellRandom(std::uint32_t start) : state(start) {}
  float next() {
    state = state * 1402024253u + 586950981u;
    return static_cast<float>(state & 0xffffu) * 1.5259022e-05f;
  }
};

// The xorshift of the hash random numbers.
template <>
struct CellRandom<1> {
  HashRandom random;
  explicit CellRandom(std::uint32_t start) : random(start) {}
  float next() { return random.next_float(); }
};

// Where a block's faces cross the vertical line through (fx, fy), in height
// units: the lowest top and the highest bottom so far.
struct BlockSpan {
  float top = 3.4028235e38f;
  float bottom = 0.0f;
  bool misses = false;  // the line passes beside the block

  // Applies the face between the block's point P and the neighbouring point
  // Q, moved toward P by the inset distance r.
  void apply_face(const sycl::float4& P, const sycl::float4& Q, float r, float fx, float fy,
                  float height_per_cell) {
    const float ex = Q.x() - P.x(), ey = Q.y() - P.y(), ez = Q.z() - P.z();
    const float length = sycl::sqrt(ex * ex + ey * ey + ez * ez);
    // Coincident points share no face (and would normalise to NaN).
    if (!(length > 0.0f)) return;
    const float dx = ex / length, dy = ey / length, dz = ez / length;
    const float ox = (Q.x() + P.x()) * 0.5f - dx * r;
    const float oy = (Q.y() + P.y()) * 0.5f - dy * r;
    const float oz = (Q.z() + P.z()) * 0.5f - dz * r;
    const float across = dx * (fx - ox) + dy * (fy - oy);
    if (dz == 0.0f) {
      // A vertical face: the line runs wholly inside its half-space, or
      // wholly outside, where it misses the block.
      misses = misses || across > 0.0f;
      return;
    }
    const float t = (oz - across / dz) * height_per_cell;
    if (dz > 0.0f)
      top = sycl::fmin(top, t);
    else
      bottom = sycl::fmax(bottom, t);
    misses = misses || bottom > top;
  }
};

class Cellular3D : public ProgressTracker {
 public:
  // Allocates the three per-cell arrays (none for an empty grid).
  Cellular3D(const NodeCall& call, const Cellular3DParameters& params, const GridPlan& plan);

  // Feature points, column bounds and the cut; heights/values/mask are
  // device arrays of h rows and w columns (mask null: no mask).
  template <int G>
  void render(float* heights, float* values, const float* mask);

  sycl::queue& node_queue;
  Cellular3DParameters params;
  GridPlan plan;
  sycl::float4 grid_scale;
  sycl::float4 grid_inverse_scale;
  sycl::int3 grid_max;
  sycl::int3 grid_size;
  usm_ptr<sycl::float4> points;
  usm_ptr<float> cell_inset;
  usm_ptr<float> cell_value;
};

}  // namespace cellular
