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

// The face between a block's point P and a neighbouring point Q, moved
// toward P by the inset distance r: its unit normal d (from P to Q) and a
// point o on it.
struct BlockFace {
  float dx = 0.0f, dy = 0.0f, dz = 0.0f, ox = 0.0f, oy = 0.0f, oz = 0.0f;
  bool bounds = false;  // coincident points share no face (and would normalise to NaN)

  BlockFace(const sycl::float4& P, const sycl::float4& Q, float r) {
    const float ex = Q.x() - P.x(), ey = Q.y() - P.y(), ez = Q.z() - P.z();
    const float length = sycl::sqrt(ex * ex + ey * ey + ez * ez);
    if (!(length > 0.0f)) return;
    bounds = true;
    dx = ex / length;
    dy = ey / length;
    dz = ez / length;
    ox = (Q.x() + P.x()) * 0.5f - dx * r;
    oy = (Q.y() + P.y()) * 0.5f - dy * r;
    oz = (Q.z() + P.z()) * 0.5f - dz * r;
  }
  // How far (fx, fy) lies on Q's side of the face, along the face's horizontal normal.
  float across(float fx, float fy) const { return dx * (fx - ox) + dy * (fy - oy); }
  // Where the vertical line through (fx, fy) crosses a face that is not vertical.
  float crossing(float fx, float fy, float height_per_cell) const {
    return (oz - across(fx, fy) / dz) * height_per_cell;
  }
};

// Where a block's faces cross the vertical lines through (fx[l], fy[l]), in
// height units: the lowest top and the highest bottom so far. The lanes are
// pixels; on a CPU each loop over them vectorises.
template <int Lanes>
struct BlockSpans {
  float top[Lanes];
  float bottom[Lanes];
  std::int32_t misses[Lanes];  // 1: the line passes beside the block (int, as wide as the floats)

  BlockSpans() {
    for (int l = 0; l < Lanes; ++l) {
      top[l] = 3.4028235e38f;
      bottom[l] = 0.0f;
      misses[l] = 0;
    }
  }

  // Whether lane l, not done, meets the block above its best top so far.
  bool higher(int l, std::int32_t done, float best) const {
    return (done | misses[l]) == 0 && top[l] > best;
  }
  bool any_higher(const std::int32_t (&done)[Lanes], const float (&best)[Lanes]) const {
    std::int32_t any = 0;
    for (int l = 0; l < Lanes; ++l) any |= higher(l, done[l], best[l]);
    return any != 0;
  }

  void apply(const BlockFace& face, const float (&fx)[Lanes], const float (&fy)[Lanes],
             float height_per_cell) {
    if (!face.bounds) return;
    if (face.dz == 0.0f) {
      // A vertical face: a line runs wholly inside its half-space, or wholly
      // outside, where it misses the block.
      for (int l = 0; l < Lanes; ++l) misses[l] |= face.across(fx[l], fy[l]) > 0.0f;
      return;
    }
    // fmin and fmax as selects: top and bottom are never NaN, and a NaN
    // crossing leaves them as fmin and fmax would. (A zero's sign may differ
    // from a device's fmin, which no output shows: tops are only compared,
    // and kept when above zero.)
    if (face.dz > 0.0f) {
      for (int l = 0; l < Lanes; ++l) {
        const float t = face.crossing(fx[l], fy[l], height_per_cell);
        top[l] = t < top[l] ? t : top[l];
        misses[l] |= bottom[l] > top[l];
      }
    } else {
      for (int l = 0; l < Lanes; ++l) {
        const float t = face.crossing(fx[l], fy[l], height_per_cell);
        bottom[l] = t > bottom[l] ? t : bottom[l];
        misses[l] |= bottom[l] > top[l];
      }
    }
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
