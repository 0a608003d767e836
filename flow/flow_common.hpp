// What the flow node and the colour transport node share: particle seeding,
// the direction table, the batch schedule, the trace budgets, the sampler and
// the pit filling over an image pyramid.
//
// One call of either node (FlowSimulation, ColorTransportSimulation):
//   copy heights_in -> work_height; fill_pits(work_height)
//   particles = seed_particles(...)            host, row by row
//   mt19937_shuffle(particles, seed); directions = direction_table(seed)
//   for each batch of batch_schedule(n, cells, budget):
//     short traces, long traces (node kernels), fold the batch (node kernel),
//     one progress unit; a cancellation stops after the batch.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "device/unit_vector.hpp"
#include "resampling/bilinear.hpp"

namespace flow {

using FloatBuffer = sycl::buffer<float, 2>;
// Visits of a batch, counted as integers (see kernel_math::after_unit_adds).
using VisitBuffer = sycl::buffer<std::uint32_t, 2>;
using ParticleBuffer = sycl::buffer<sycl::float2, 1>;
using DirectionBuffer = sycl::buffer<sycl::float2, 1>;
// Each walk's index in the shuffled particle list (sort_walks).
using WalkIndexBuffer = sycl::buffer<std::uint32_t, 1>;

inline constexpr int direction_count = 32;
inline constexpr std::uint32_t direction_mask = 31u;
inline constexpr int max_batches = 32;
// Long traces over the whole call; the rest of the particles trace short.
inline constexpr std::int32_t long_trace_quota = 262144;
inline constexpr std::uint32_t short_trace_steps = 16u;
// Step counters are floats: beyond 2^24 they no longer count, so no budget
// goes past it and every walk ends.
inline constexpr float max_trace_steps = 16777216.0f;

// The bilinear height and gradient of both walks, at a position inside the
// traced area (TracedArea::contains).
template <typename Accessor>
inline float measure(const Accessor& heights, sycl::float2 p, sycl::float2& gradient) {
  return resampling::bilinear_sample<resampling::SampledPositions::inside>(heights, p, gradient);
}


// The traced area [0, width - 1) x [0, height - 1): a particle starts and
// moves only inside it, so its bilinear footprint and its cell stay in the
// field.
struct TracedArea {
  float x_end;
  float y_end;
  explicit TracedArea(sycl::range<2> size)
      : x_end(static_cast<float>(size[1] - 1)), y_end(static_cast<float>(size[0] - 1)) {}
  bool contains(sycl::float2 p) const {
    return p.x() >= 0.0f && p.x() < x_end && p.y() >= 0.0f && p.y() < y_end;
  }
};

// Whether the particle list of a width x height field can exist: below 2^31
// cells (the particle counts and indices are 32-bit).
bool cell_count_fits(std::int32_t width, std::int32_t height);
// The exports' refusal of a field that does not fit, in the words of the
// length error the node object throws for it.
inline constexpr const char* too_many_cells_message = "Error: vector too long";

// Throws the standard length error "vector too long" when the particle list
// of a width x height field cannot exist: 2^31 cells or more (the particle
// counts and indices are 32-bit).
void check_cell_count(std::int32_t width, std::int32_t height);

// One particle per accepted cell, rows outer, columns inner, jittered inside
// its cell to [c + 0.1, c + 0.9] x [r + 0.1, r + 0.9]. seed_probability
// counts as absent when it has one cell; then every cell is accepted and the
// stream takes two steps per cell, else one more for the acceptance draw
// (map_value_accepts: a NaN value seeds only in the HIP build).
std::vector<sycl::float2> seed_particles(FloatBuffer& seed_probability, sycl::range<2> size,
                                         std::uint32_t seed);

// The 32 unit vectors at k x 0.19634955 in the order of the shuffle seeded
// with seed + 14.
std::vector<sycl::float2> direction_table(std::uint32_t seed);

// Step budgets of the short and long traces from the record's width and
// length: long = (float)width x length + 2, kept within [2, 2^24] (a negative
// or not-a-number product would otherwise wrap the integer step limit and
// zero the normalisation's divisor); short = min(16, long).
struct TraceBudget {
  float long_steps;
  float short_steps;
  std::uint32_t long_max_steps;  // (int) long_steps
};
TraceBudget trace_budget(std::int32_t width, float length);

// One batch: particles [start, start + short_count) trace short,
// [start + short_count, start + short_count + long_count) long; norm scales
// the batch's visit counts (the colour node's deposit weight).
struct Batch {
  std::uint32_t start;
  std::uint32_t short_count;
  std::uint32_t long_count;
  float norm;
};

// The batches of n >= 1 shuffled particles on a field of `cells` cells:
// bs = ceil(n / 32) per batch, at most 262144 / 32 long traces each.
std::vector<Batch> batch_schedule(std::uint32_t n, std::uint64_t cells, const TraceBudget& budget);

// Puts each batch's short and long traces, within their own positions of
// the shuffled list, in the row-major order of their start cells, and answers
// each position's index in the shuffled list, which seeds its walk. Walked in
// this order, a thread's next walks start near its last ones and the threads
// work in different bands of the field, so fewer of them add to one visit
// counter's line at once; the starts are read in order. Any order of a
// batch's walks gives the same integer visit counts. Positions outside every
// batch keep their particle. The particles are those of seed_particles.
std::vector<std::uint32_t> sort_walks(std::vector<sycl::float2>& particles, sycl::range<2> size,
                                      std::span<const Batch> batches);

// ---------------------------------------------------------------------------
// Pit filling: flow::LaplacianLevel and color_transport::LaplacianLevel.

// One level of the pit-filling pyramid: heights, the detail that separates
// them from the next coarser level, and the cells the passes raised (1.0).
class PitFillingLevel {
 public:
  sycl::queue* queue;
  sycl::range<2> size;
  PitFillingLevel* parent;
  FloatBuffer heights;
  FloatBuffer detail;
  FloatBuffer fill_mask;

  // The top level: a second handle on the node's working heights.
  PitFillingLevel(const FloatBuffer& work_height, sycl::queue& queue);
  PitFillingLevel(const PitFillingLevel&) = delete;
  PitFillingLevel& operator=(const PitFillingLevel&) = delete;

  // The next coarser level (downsampled heights, mask cleared) after storing
  // this level's detail.
  std::unique_ptr<PitFillingLevel> create_subsequent_level();
  // Rebuilds the parent's heights from this level: the upsampled heights,
  // plus the parent's detail where no coarser cell of the tap was raised.
  void reconstruct();

 private:
  PitFillingLevel(const FloatBuffer& heights, sycl::queue& queue, PitFillingLevel* parent);
};

// Levels of the pit filling, the full-resolution one included: (int)
// log2(width / 128), below 2 for widths under 512 (then nothing is filled).
int pit_filling_level_count(std::int32_t width);

inline constexpr int pit_filling_passes = 20;

// One pass over one level (a Jacobi step: it reads heights, writes scratch):
// a cell with fewer than two neighbours strictly below it rises to its
// second-lowest neighbour (the lowest when it has only one), and every cell
// that ends at that threshold is marked 1.0 in fill_mask. NaN cells stay;
// NaN and infinite neighbours do not count.
void fill_pits_pass(sycl::queue& queue, FloatBuffer& heights, FloatBuffer& scratch,
                    FloatBuffer& fill_mask);

// Fills the pits of work_height over its pyramid; the level count follows
// the width, stopped before a level would lose its last row.
void fill_pits(sycl::queue& queue, FloatBuffer& work_height, std::int32_t width);

}  // namespace flow
