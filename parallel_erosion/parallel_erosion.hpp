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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "device/float_atomics.hpp"
#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "resampling/bilinear.hpp"
#include "resampling/pyramid.hpp"
#include "vantor/parallel_erosion.h"

namespace parallel_erosion {

using FloatBuffer = sycl::buffer<float, 2>;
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

// a + b clamped to the int32 range instead of wrapping.
inline int32_t saturated_sum(int32_t a, int32_t b) {
  const int64_t wide = int64_t(a) + int64_t(b);
  return wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
}

// What a pass's path points leave in a cell, applied and cleared at the end
// of the pass, on one cache line so that a point touches a single line:
// - the height change: the fixed-point sum of its paths' changes in the low
//   32 bits of `change`, the count of their weights in the high 32, both
//   added with one compare-exchange;
// - `visits`, the points that visited the cell, when the pass counts them
//   here rather than in the flow map (then the apply adds them to it).
struct alignas(16) CellPass {
  uint64_t change;
  uint32_t visits;
  uint32_t unused;  // zero: the cell fills its 16 bytes, so none straddles two lines
};
using ChangeBuffer = sycl::buffer<CellPass, 2>;
struct CellChange {
  int32_t sum, count;
};
inline CellChange unpacked_change(uint64_t bits) {
  return CellChange{static_cast<int32_t>(static_cast<uint32_t>(bits)),
                    static_cast<int32_t>(static_cast<uint32_t>(bits >> 32))};
}
inline uint64_t packed_change(CellChange c) {
  return uint64_t{static_cast<uint32_t>(c.count)} << 32 | static_cast<uint32_t>(c.sum);
}

// Atomically adds `add` to a cell's change, each half saturating at the int32
// range. Returns the change it replaced.
inline CellChange add_change(uint64_t& target, CellChange add) {
  sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::system,
                   sycl::access::address_space::global_space>
      cell(target);
  uint64_t old = cell.load();
  for (;;) {
    const CellChange now = unpacked_change(old);
    const uint64_t next =
        packed_change({saturated_sum(now.sum, add.sum), saturated_sum(now.count, add.count)});
    if (cell.compare_exchange_weak(old, next)) return now;
  }
}

// ---------------------------------------------------------------------------
// Pass lists.
//
// A pass writes the particles that walk on in segments, one per band of the
// level's rows: a particle goes to the band of the row where it stopped, and
// fills the front of that band's stretch of the next list, counted by the
// band's own counter on its own cache line. A list is split among the threads
// in order, so each thread walks the particles now in its own rows, whose
// cells it changed last and still holds in its cache, however far they came;
// and the counter lines stay with their threads instead of bouncing between
// all of them. Any band may receive every particle of a pass, so each
// stretch is as long as the pass. The order within a list never matters:
// every accumulation is exact or per cell.

inline constexpr uint32_t max_list_segments = 64;
// Counters of a segmented pass lie one cache line (16 counters) apart.
inline constexpr std::size_t counter_stride = 16;
inline constexpr std::size_t segment_counter_count = max_list_segments * counter_stride;

// How a pass of `count` items splits its output.
struct ListSegments {
  uint32_t count = 0;
  uint32_t segments = 1;
  uint32_t rows = 1;

  // Segments for a pass over `count` items of a level of `rows` rows, given a
  // counter buffer of `counters` elements (fewer than a line's worth: one
  // segment) and a next list of `capacity` entries.
  static ListSegments of(uint32_t count, std::size_t counters, std::size_t capacity, std::size_t rows) {
    const std::size_t lines = std::min<std::size_t>(counters / counter_stride, max_list_segments);
    // Entries are 32-bit, so a list never needs more.
    const std::size_t fit = count != 0 ? std::min<std::size_t>(capacity, UINT32_MAX) / count : 1;
    const uint32_t s = static_cast<uint32_t>(std::min({lines, fit, std::size_t{count}}));
    return ListSegments{count, s > 1 ? s : 1u, static_cast<uint32_t>(std::max<std::size_t>(rows, 1))};
  }
  // The segment of a particle that stopped in `row`, one of the level's.
  uint32_t segment_of_row(uint32_t row) const {
    return static_cast<uint32_t>(uint64_t{row} * segments / rows);
  }
  // First slot of segment s's stretch of the next list.
  std::size_t first(uint32_t s) const { return static_cast<std::size_t>(s) * count; }
  std::size_t counter(uint32_t s) const { return static_cast<std::size_t>(s) * counter_stride; }
};

// Where item g of a pass finds its list entry: items [first_item[s],
// first_item[s + 1]) read the entries from first_entry[s] on. A default
// layout reads the list as it lies.
struct ListLayout {
  uint32_t segments = 0;
  uint32_t first_item[max_list_segments + 1] = {};
  uint32_t first_entry[max_list_segments] = {};

  static ListLayout contiguous(uint32_t count) {
    ListLayout layout;
    layout.segments = 1;
    layout.first_item[1] = count;
    return layout;
  }
  uint32_t entry(std::size_t item) const {
    const uint32_t g = static_cast<uint32_t>(item);
    uint32_t low = 0, high = segments;  // first_item[low] <= g < first_item[high]
    while (high - low > 1) {
      const uint32_t middle = (low + high) / 2;
      if (first_item[middle] <= g) {
        low = middle;
      } else {
        high = middle;
      }
    }
    return first_entry[low] + (g - first_item[low]);
  }
  uint32_t count() const { return first_item[segments]; }
};

// The spawned particles of an iteration are listed by row band. A list is
// split among the threads in order, so each thread then walks the particles of
// its own rows and meets the cells it changed, and the rows the whole-level
// kernels give it, still in its own cache. A counting sort over chunks of
// spawn numbers keeps spawn order within a band, so the list does not depend
// on the schedule either.
struct SpawnBands {
  static constexpr uint32_t spawns_per_chunk = 64;
  uint32_t count = 0;
  uint32_t bands = 1;
  uint32_t chunks = 1;

  static SpawnBands of(uint32_t count, std::size_t rows) {
    const uint32_t bands =
        static_cast<uint32_t>(std::min<std::size_t>(max_list_segments, std::max<std::size_t>(rows, 1)));
    const uint32_t chunks =
        std::max<uint32_t>((count + spawns_per_chunk - 1) / spawns_per_chunk, 1);
    return SpawnBands{count, bands, chunks};
  }
  uint32_t chunk_begin(std::size_t c) const { return static_cast<uint32_t>(c) * spawns_per_chunk; }
  uint32_t chunk_end(std::size_t c) const {
    return std::min(chunk_begin(c) + spawns_per_chunk, count);
  }
  // Per-chunk, per-band counts.
  std::size_t counters() const { return static_cast<std::size_t>(bands) * chunks; }
  // Where chunk c's count of band b lies: a chunk's counts are adjacent, so
  // chunks counting on different threads share at most the cache lines at
  // the ends of their stretches.
  std::size_t counter(std::size_t band, std::size_t c) const { return c * bands + band; }
};

// Reads the segment counters a pass (or a spawn) of `written` filled, clears
// them, and returns the layout of the list they describe.
ListLayout collect_list(sycl::buffer<uint32_t, 1>& counters, const ListSegments& written);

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
  ChangeBuffer changes;     // a pass's change and visits per cell (CellPass)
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

  // One pass of the walk over count entries of current_list, found through
  // layout. The particles that walk on go to next_list, in segments when the
  // counter buffer holds segment_counter_count counters (collect_list reads
  // them), else at the front of next_list, counted by counter[0]. Returns
  // how the next list was written, for collect_list.
  ListSegments flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& current_list,
                    sycl::buffer<uint32_t, 1>& next_list, sycl::buffer<uint32_t, 1>& counter,
                    sycl::range<1> count, FloatBuffer& height, FloatBuffer& flow_map,
                    const ListLayout& layout = {});
  // Turns the paths of that pass into height changes and applies them. The
  // accumulators must be zero on entry (they are between passes); only the
  // cells the paths reached are applied and cleared, listed in touched_cells
  // (at least count x max_path_points entries).
  void render_flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& current_list,
                   sycl::range<1> count, FloatBuffer& height, ChangeBuffer& changes,
                   FloatBuffer& eroded, FloatBuffer& sediment,
                   TouchedCellBuffer& touched_cells, const ListLayout& layout = {});
  // flow and render_flow of one pass in one particle kernel (the rendering of
  // a particle reads only its own walk), then the apply kernel; returns as
  // flow does. The records' path arrays are not written: the walk's path
  // stays in the kernel that renders it.
  ListSegments walk_and_render(sycl::buffer<Particle, 1>& particles,
                               sycl::buffer<uint32_t, 1>& current_list,
                               sycl::buffer<uint32_t, 1>& next_list, sycl::buffer<uint32_t, 1>& counter,
                               sycl::range<1> count, LaplacianLevel& level,
                               TouchedCellBuffer& touched_cells, const ListLayout& layout = {});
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
    if constexpr (std::is_same_v<T, float>) {
      return kernel_math::atomic_add<sycl::memory_scope::system>(accessor[index], value);
    } else {
      sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::system,
                       sycl::access::address_space::global_space>
          element(accessor[index]);
      return element.fetch_add(value);
    }
  }

 private:
  // Spawns an iteration's particles into current_list, listed by row band
  // (SpawnBands), and returns the list's layout; band_counts holds at least
  // SpawnBands::counters() + 1 elements.
  ListLayout spawn(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& current_list,
                   sycl::buffer<uint32_t, 1>& band_counts, LaplacianLevel& level,
                   int32_t particles_per_iteration, uint32_t first_spawn_number);
  template <bool seeded>
  ListLayout spawn_by_band(sycl::buffer<Particle, 1>& particles,
                           sycl::buffer<uint32_t, 1>& current_list,
                           sycl::buffer<uint32_t, 1>& band_counts, LaplacianLevel& level,
                           int32_t particles_per_iteration, uint32_t first_spawn_number);
};

// Truncated coordinate plus offset, clamped to [0, extent - 1] (the
// sampler's own clamp).
using resampling::clamped_index;

// Bilinear height and gradient of map at pos (cell centres at +0.5): the
// sampler the flow and colour walks share.
template <typename Accessor>
inline float sample(const Accessor& map, sycl::float2 pos, sycl::float2& gradient) {
  return resampling::bilinear_sample(map, pos, gradient);
}

}  // namespace parallel_erosion
