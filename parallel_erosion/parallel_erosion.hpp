// Particle erosion over an image pyramid: the node object, its level class,
// its per-level state and the host-side formulas the kernels rely on.
//
// Names of the record fields (include/vantor/parallel_erosion.h) and what the
// kernels call them:
//   horizontal_size  world size across the columns (numerator of the cell size)
//   vertical_scale   divisor of the cell size
//   duration         iteration budget B of the level schedule
//   strength         erosion strength
//   shaping_blend    slope cutting (1) against curvature smoothing (0)
//   limit_angle      -> Context::limit_slope (tan)
//   low_slope_rate   deposition rate below Context::low_slope
//   band_rate        deposition rate around Context::band_slope
//   strength_blend   weight of `strength` against Context::level_strength
//
// Level indices: Context::level_index counts from the finest level (0);
// Context::run_index counts the levels already eroded (0 for the coarsest).
//
// Flow of one call (ParallelErosionSimulation):
//   finest level wraps the host arrays -> create_random_directions -> erode:
//   build coarser levels (resampling::Pyramid), then per level from the
//   coarsest: erode_level (spawn, passes of walk_and_render, shape<>),
//   reconstruct_previous_level into the parent, drop; finally the flow map of
//   the finest level is scaled into [0, 1].
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "resampling/pyramid.hpp"
#include "vantor/parallel_erosion.h"

namespace parallel_erosion {

using FloatBuffer = sycl::buffer<float, 2>;
using IntBuffer = sycl::buffer<int32_t, 2>;
using DirectionBuffer = sycl::buffer<sycl::float2, 1>;
// Per path point of a pass: the cell (row, column) when the point was the
// first contribution to it, else no_cell.
using TouchedCellBuffer = sycl::buffer<sycl::uint2, 1>;

// Points a particle records in one pass (11 steps and the final point).
inline constexpr int max_path_points = 12;
// The "unset" value of Particle::surface (bits 0xC97423FE).
inline constexpr float unset_surface = -999999.875f;
// Fixed-point units per height unit of the change accumulators.
inline constexpr float fixed_point_scale = 8388608.0f;  // 2^23
// Entries of the random direction table.
inline constexpr int direction_count = 32;
// Row of a TouchedCellBuffer entry that names no cell.
inline constexpr uint32_t no_cell = 0xFFFFFFFFu;
// Seed multipliers of the spawn hashes (placement, map acceptance).
inline constexpr uint32_t spawn_position_multiplier = 111143u;
inline constexpr uint32_t spawn_acceptance_multiplier = 111187u;

// One erosion particle; staged in work-group local memory by the walk and by
// the flow rendering.
struct Particle {
  float heights[max_path_points];  // height per recorded point (next height after a rise)
  float deltas[max_path_points];   // rise after the point, else 0
  sycl::float2 path[max_path_points];
  sycl::float2 position;  // where the next pass starts
  int32_t id;             // spawn number
  int32_t steps;          // points recorded in the last pass
  int32_t total_steps;    // points recorded over the particle's life
  int32_t pits;           // uphill-or-level steps over the particle's life
  bool settled;
  bool stopped;
  float surface;  // surface carried along; unset_surface until first sampled
  float prior_surface;
  float sediment;
  float lowered;
  int32_t direction_index;  // into the direction table, 0..31
};

static_assert(std::is_trivially_copyable_v<Particle>, "particles live in device buffers");

// The node's per-level state; the flow-rendering kernel receives a copy.
struct Context {
  uint32_t level_index = 0;  // from the finest level (0)
  int32_t level_count = 1;   // L
  int32_t run_index = 0;     // levels already eroded; 0 for the coarsest
  float level_argument = 0.0f;
  float shaping_level = 100.0f;
  float limit_slope = 0.0f;
  float low_slope = 0.0f;
  float band_slope = 0.0f;
  float level_strength = 0.0f;  // strength scaled for the current level
  float level_shaping = 0.0f;   // shaping_strength scaled for the current level
  float level_spread = 1.0f;    // curvature weight of the shaping pass, >= 1
  bool use_seed_probability = false;
  float fraction = 1.0f;  // of the coarsest level in the schedule, from level_argument
};

// ---------------------------------------------------------------------------
// Host-side formulas (single precision, as the kernels expect them).

// Relative feature size limited softly: continuous with slope 1 at 0.2 and
// approaching 0.36666667; returns the limited feature size in world units.
float soft_limit_feature_size(float feature_size, float horizontal_size);
// log2((float)width * (1 / horizontal_size) * (feature_size * 0.5)).
float level_argument(int32_t width, float horizontal_size, float feature_size);
// 100 for a shaping_scale of exactly 0, else log2(1 / shaping_scale).
float shaping_level(float shaping_scale);
// tan(degrees * 0.017453294) in single precision.
float slope_of_angle(float degrees);
// World size of one cell in height units (the pyramid's shared formula).
using resampling::cell_size;
// Iterations of the level with the given run index (falloff s 3.5, k 0.75, B duration).
int level_iterations(int run_index, float fraction, float duration);

struct LevelFactors {
  float strength;
  float shaping;
  float spread;
};
LevelFactors level_factors(int run_index, float fraction, float strength, float shaping_strength,
                           float shaping_level);

// One particle per 256 cells, at least one.
int32_t particle_count(sycl::range<2> size);
// Most passes one iteration runs: heights change between passes, so a
// particle is not guaranteed to stop by itself.
int pass_limit(sycl::range<2> size);

// The unit directions at angles 2 pi k / count in the order of the seeded
// shuffle (32-bit Mersenne Twister, rejection-sampled indices).
std::vector<sycl::float2> shuffled_directions(uint32_t seed, int32_t count);

// Height change -> fixed point, saturating (NaN contributes nothing).
inline int32_t to_fixed_point(float change) {
  const float scaled = change * fixed_point_scale;
  if (!(scaled == scaled)) return 0;
  if (scaled >= 2147483648.0f) return INT32_MAX;
  if (scaled <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(scaled);
}

// Saturating atomic add on an int32 accumulator cell, so a cell sum clamps at
// the int32 range instead of wrapping. Returns the previous value.
inline int32_t add_saturating(int32_t& target, int32_t value) {
  sycl::atomic_ref<int32_t, sycl::memory_order::relaxed, sycl::memory_scope::system,
                   sycl::access::address_space::global_space>
      cell(target);
  int32_t old = cell.load();
  if (value == 0) return old;
  for (;;) {
    const int64_t wide = int64_t(old) + int64_t(value);
    const int32_t sum = wide > INT32_MAX   ? INT32_MAX
                        : wide < INT32_MIN ? INT32_MIN
                                           : static_cast<int32_t>(wide);
    if (cell.compare_exchange_weak(old, sum)) return old;
  }
}

// ---------------------------------------------------------------------------

class ParallelErosion;

// One level of the erosion pyramid. Buffers have the level's size except the
// one-cell placeholders: seed_probability when the host gave none, and the
// two masks on levels that have no seed probability.
class LaplacianLevel {
 public:
  sycl::queue* queue;
  sycl::range<2> size;
  LaplacianLevel* parent;

  FloatBuffer heights;
  FloatBuffer flow_map;
  FloatBuffer sediment;
  FloatBuffer eroded;
  FloatBuffer shape_delta;  // a shaping pass's change between its main and apply kernels
  FloatBuffer detail;       // heights - upsampled heights of the next coarser level
  IntBuffer change_sum;     // fixed point, 2^23 units per height unit
  IntBuffer change_count;
  FloatBuffer seed_probability;
  FloatBuffer mask_a;
  FloatBuffer mask_b;

  // The finest level over the wrapped host arrays; runs init.
  LaplacianLevel(sycl::queue* queue, FloatBuffer heights, FloatBuffer flow_map,
                 FloatBuffer sediment, FloatBuffer eroded, FloatBuffer seed_probability,
                 FloatBuffer mask_a, FloatBuffer mask_b);
  // The next coarser level of parent: downsampled heights and seed
  // probability, init, then the parent's detail.
  LaplacianLevel(sycl::queue* queue, LaplacianLevel* parent);
  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // Clears flow_map, sediment, eroded, shape_delta and the accumulators;
  // with masked also the two masks.
  template <bool masked>
  void init();

  // Rewrites the parent's heights, sediment and eroded from this (eroded)
  // level and the parent's detail. level_depth is not used.
  void reconstruct_previous_level(const Parameters& parameters, int level_depth);

  bool has_seed_probability() const { return seed_probability.get_range().size() != 1; }
  // The masks have the level's size (a seed probability came with the field),
  // so init clears them and the masked shaping pass may use them.
  bool has_masks() const { return mask_a.get_range() == size; }

 private:
  void store_parent_detail();
};

// The node object; lives on the export's stack for one call.
class ParallelErosion : public ProgressTracker {
 public:
  sycl::range<2> size;
  Parameters parameters;
  LaplacianLevel finest_level;
  DirectionBuffer directions;
  Context context;

  // Wraps the host arrays (seed_probability may be null) as the finest level,
  // clears its outputs and makes the direction table.
  ParallelErosion(const NodeCall& call, const Parameters& parameters, float* heights,
                  const float* seed_probability, float* flow_map, float* sediment, float* eroded);

  static DirectionBuffer create_random_directions(uint32_t seed, int32_t count, sycl::queue queue);

  // The driver; false when the host cancelled.
  bool erode();
  void erode_level(LaplacianLevel* level);

  // One pass of the walk over the first count entries of current_list.
  void flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& current_list,
            sycl::buffer<uint32_t, 1>& next_list, sycl::buffer<uint32_t, 1>& counter,
            sycl::range<1> count, FloatBuffer& height, FloatBuffer& flow_map);
  // Turns the paths of that pass into height changes and applies them. The
  // accumulators must be zero on entry (they are between passes); only the
  // cells the paths reached are applied and cleared, listed in touched_cells
  // (at least count x max_path_points entries).
  void render_flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& current_list,
                   sycl::range<1> count, FloatBuffer& height, IntBuffer& change_count,
                   IntBuffer& change_sum, FloatBuffer& eroded, FloatBuffer& sediment,
                   TouchedCellBuffer& touched_cells);
  // flow and render_flow of one pass in one particle kernel (the rendering of
  // a particle reads only its own walk), then the apply kernel.
  void walk_and_render(sycl::buffer<Particle, 1>& particles,
                       sycl::buffer<uint32_t, 1>& current_list,
                       sycl::buffer<uint32_t, 1>& next_list, sycl::buffer<uint32_t, 1>& counter,
                       sycl::range<1> count, LaplacianLevel& level,
                       TouchedCellBuffer& touched_cells);
  // One shaping pass; masked keeps it to cells reached by the flow.
  template <bool masked>
  void shape(FloatBuffer& height, FloatBuffer& flow_map, FloatBuffer& shape_delta,
             FloatBuffer& mask, FloatBuffer& mask_next, FloatBuffer& eroded);

  // The last command of a complete run: visit counts of the finest level
  // become min(0.001 x visits, 1).
  void scale_flow_map();

  // Relaxed fetch-add on one element; returns the previous value.
  template <typename T, typename Accessor, int Dimensions>
  static T add_atomic(const Accessor& accessor, sycl::id<Dimensions> index, T value) {
    sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::system,
                     sycl::access::address_space::global_space>
        element(accessor[index]);
    return element.fetch_add(value);
  }

 private:
  void spawn(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& current_list,
             sycl::buffer<uint32_t, 1>& counter, LaplacianLevel& level, int32_t particles_per_iteration,
             uint32_t first_spawn_number);
};

// Truncated coordinate plus offset, clamped to [0, extent - 1]. The
// coordinate is bounded to [-1, extent] before the conversion, so any float
// (NaN and infinities too) gives a valid index.
inline int clamped_index(float coordinate, int extent, int offset = 0) {
  const int whole =
      static_cast<int>(sycl::fmin(sycl::fmax(coordinate, -1.0f), static_cast<float>(extent)));
  return sycl::clamp(whole + offset, 0, extent - 1);
}

// Bilinear height and gradient of map at pos (cell centres at +0.5); the
// corner indices are clamped to the map.
template <typename Accessor>
inline float sample(const Accessor& map, sycl::float2 pos, sycl::float2& gradient) {
  const auto range = map.get_range();
  const int rows = static_cast<int>(range[0]);
  const int cols = static_cast<int>(range[1]);
  const float qx = pos.x() - 0.5f;
  const float qy = pos.y() - 0.5f;
  const float fx = qx - sycl::floor(qx);
  const float fy = qy - sycl::floor(qy);
  const int x0 = clamped_index(qx, cols);
  const int x1 = clamped_index(qx, cols, 1);
  const int y0 = clamped_index(qy, rows);
  const int y1 = clamped_index(qy, rows, 1);
  const float a = map[sycl::id<2>(y0, x0)];
  const float b = map[sycl::id<2>(y0, x1)];
  const float c = map[sycl::id<2>(y1, x0)];
  const float e = map[sycl::id<2>(y1, x1)];
  gradient = sycl::float2((b - a) * (1.0f - fy) + (e - c) * fy, (c - a) * (1.0f - fx) + (e - b) * fx);
  return (a * (1.0f - fx) + b * fx) * (1.0f - fy) + (c * (1.0f - fx) + e * fx) * fy;
}

}  // namespace parallel_erosion
