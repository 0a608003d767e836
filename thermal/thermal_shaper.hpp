// Thermal shaper: slope-limited lowering passes over a device-array pyramid.
//
//   ThermalShaper_Process (thermal_shaper_entry.cpp)
//     -> ThermalShaper::process     pyramid build, coarse-to-fine passes, blend
//        -> process_level<0, use_mask>   the passes of one level
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <memory>

#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "device/usm_ptr.hpp"
#include "device/kernel_math.hpp"
#include "device/neighbourhood.hpp"
#include "vantor/thermal.h"

namespace thermal_shaper {

template <int N>
struct Extent;

// Size of a level: x extent (width) first, then y extent (height).
template <>
struct Extent<2> {
  int32_t x;
  int32_t y;
};

// Shape of the field at (x, y): slope (length of the scaled gradient), drop
// (largest drop to a neighbour, diagonals weighted 0.7071; negative in a pit)
// and curvature (cell above the weighted mean of its neighbours), each times
// `scale`. Missing neighbours repeat the edge; a cell known to be Interior
// (no neighbour missing) reads them without clamps. Returns the scaled
// gradient.
template <bool Interior = false>
inline sycl::vec<float, 2> gradient(int32_t x, int32_t y, const float* heights,
                                    const Extent<2>& size, float scale, float& slope, float& drop,
                                    float& curvature) {
  const kernel_math::Neighbourhood n = kernel_math::block_at<Interior>(
      heights, static_cast<size_t>(y), static_cast<size_t>(x), static_cast<size_t>(size.y),
      static_cast<size_t>(size.x));
  const sycl::vec<float, 2> sums = kernel_math::scharr_sums(n);
  const float factor = scale * 0.03125f;
  const float vx = sums[0] * factor, vy = sums[1] * factor;
  slope = sycl::sqrt(vx * vx + vy * vy);
  curvature = (n.C - (0.14644662f * kernel_math::orthogonal_sum(n) +
                      0.10355339f * kernel_math::diagonal_sum(n))) *
              scale;
  drop = kernel_math::steepest_drop(n) * scale;
  return sycl::vec<float, 2>(vx, vy);
}

// What a shaping pass reads and writes; mask null when there is none.
struct ShapingPass {
  const float* src;
  float* dst;
  const float* mask;
  Extent<2> size;
  float slope_scale, curvature_weight, height_scale, strength;
};

// One lowering pass from src into dst (device arrays of `queue`).
void run_shaping_pass(sycl::queue& queue, const ShapingPass& s);

// One level of the shaper's pyramid.
class LaplacianLevel {
 public:
  LaplacianLevel(Extent<2> size, LaplacianLevel* parent, usm_ptr<float, 2> heights,
                 usm_ptr<float, 2> mask);
  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // Next coarser level; fills this level's detail band.
  std::unique_ptr<LaplacianLevel> create_subsequent_level();
  // Parent heights = upsampled heights of this level + detail_gain x parent detail.
  void reconstruct_previous_level(const Parameters& params);

  sycl::range<2> range() const {
    return sycl::range<2>(static_cast<size_t>(size.y), static_cast<size_t>(size.x));
  }

  sycl::queue* queue;
  Extent<2> size;
  LaplacianLevel* parent;
  usm_ptr<float, 2> heights;
  usm_ptr<float, 2> detail;
  usm_ptr<float, 2> mask;
};

// Level count from the record: a = log2(width x level_scale / vertical_scale),
// values below 1 mapped through tanh(a - 1) + 1; NaN acts as 1 (a single
// level, no passes). The size caps the levels built, not this argument.
float level_count_argument(const Parameters& params);

// The pyramid of a record: the level-count argument a, the levels it plans
// (max(1, ceil(a))) and the finest of them that are built (those that keep a
// cell in each direction).
struct LevelPlan {
  float argument;
  int planned;
  int built;
};
LevelPlan plan_levels(const Parameters& params);

// Whether every level built has a finite, non-zero cell size and slope scale
// (its reciprocal). Normal scales alone do not make sure of it: their
// quotient can still overflow, or underflow into the denormals whose
// reciprocal is infinite.
bool cell_scales_usable(const Parameters& params);

// Device memory the node announces: 64/3 bytes a cell with a mask, 16
// without (the division of the whole product comes last).
uint64_t memory_estimate_bytes(int32_t width, int32_t height, bool has_mask);

// Budget of passes per level after normalisation for `levels` levels:
// 64 / (1 + r + r^2 + ...), r = 0.25 (strength + 1).
float normalised_pass_budget(float strength, int levels);

// The node object of one ThermalShaper_Process call. The top level works on a
// device copy of the host heights; the host array is written only by the
// final blend, so it never holds the negated field, also after a failure.
class ThermalShaper : public ProgressTracker {
 public:
  ThermalShaper(const NodeCall& call, const Parameters& params, float* heights,
                const float* mask);

  void process();

  // The passes of one level; levels_below counts the coarser levels.
  template <int Variant, bool use_mask>
  void process_level(LaplacianLevel& level, int levels_below);

  Parameters params;
  sycl::queue* node_queue;
  // Mirror of the host heights: the untouched input until the final blend
  // writes the result into it.
  usm_ptr<float, 2> input;
  LaplacianLevel top;
  float pass_budget = 64.0f;
  // Fractional part of the level-count argument (the coarsest level's share).
  float level_fraction = 0.0f;

 private:
  void invert_top();
  void blend_into_input(bool inverted);
};

}  // namespace thermal_shaper
