// Wind-blown dunes: the node object, its level of working arrays, the host
// formulas of a step and the device functions of the transport kernels.
//
//   DuneSimulation (dune_entry.cpp)
//     -> Arrakis::Arrakis       wraps the host arrays, builds `top`
//                               (construction kernel: surface = bedrock + sand)
//     -> Arrakis::run_levels    step count from the duration
//        -> Arrakis::simulation per iteration: four blur half passes, wind
//           directions, shelter walk, lift + apply, ten avalanche + apply,
//           progress; after the loop the wind-trail pass
//
// Every transport kernel only adds into sand_delta (an avalanche sweep writes
// each cell's sum once); the apply pass commits it, so between kernels
// surface = bedrock + sand and sand_delta = 0.
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "device/float_atomics.hpp"
#include "device/hash_random.hpp"
#include "device/kernel_math.hpp"
#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "device/unit_vector.hpp"
#include "device/usm_ptr.hpp"
#include "vantor/dunes.h"

namespace arrakis {

using Field = usm_ptr<float, 2>;

// ---- host formulas ----------------------------------------------------------

// Steps per unit of duration.
inline constexpr float steps_per_duration = 2560.0f;
// Radius of the four blur half passes that smooth the surface for the wind.
inline constexpr float wind_blur_radius = 12.0f;
// Upwind steps of the shelter walk and downwind hops of a lifted grain.
inline constexpr int shelter_walk_steps = 16;
inline constexpr int saltation_hops = 16;
// Avalanche sweeps per iteration; the last two run without threshold and at
// half strength.
inline constexpr int avalanche_sweeps = 10;
inline constexpr int smoothing_sweeps = 2;

// Iterations of a float count: truncated into [0, INT32_MAX], NaN gives 0
// (the plain conversion is undefined beyond the int range).
inline int iteration_count(float count) { return kernel_math::clamped_count<int>(count); }
// ceil(duration x 2560) in single precision, as an iteration count.
int step_count(float duration);

// Values a step captures, fixed for the call.
struct StepScalars {
  float unit_rise;          // g: stored height difference of slope 1 between neighbours
  float inverse_unit_rise;  // k = 1 / g
  float talus_threshold;    // T = (float) atan(repose_angle / 180 x pi) x g
};
StepScalars step_scalars(const Parameters& parameters, std::uint32_t width);

// ---- device functions -------------------------------------------------------

// (W, H) of a level as unsigned and as float.
struct GridSize {
  sycl::uint2 cells;
  sycl::float2 extent;
};
inline GridSize grid_size(std::uint32_t width, std::uint32_t height) {
  return GridSize{sycl::uint2(width, height),
                  sycl::float2(static_cast<float>(width), static_cast<float>(height))};
}

// Index along an axis of a continuous coordinate: floor, clamped to
// [0, extent - 1] (NaN gives 0), so no position can address outside.
inline std::uint32_t axis_cell(float coordinate, std::uint32_t extent) {
  const float inside = kernel_math::smaller(kernel_math::larger(coordinate, 0.0f), static_cast<float>(extent));
  return sycl::min(static_cast<std::uint32_t>(inside), extent - 1u);
}

inline std::uint32_t cell_index(sycl::float2 p, const GridSize& size) {
  return size.cells.x() * axis_cell(p.y(), size.cells.y()) + axis_cell(p.x(), size.cells.x());
}

// fmod(shifted, extent) for a position moved by at most one extent, which is
// every walk and hop on levels wider than a stretched hop: then it is one
// exact subtraction. Anything else takes fmod; a negative remainder (hops
// longer than the level) wraps once more, and what still falls outside
// [0, extent) (NaN, or a remainder that rounds up to the extent) becomes 0,
// so the result always indexes inside the axis.
inline float wrap_axis(float shifted, float extent) {
  const float once = shifted >= extent ? shifted - extent : shifted;
  if (once >= 0.0f && once < extent) return once;
  const float r = sycl::fmod(shifted, extent);
  const float positive = r < 0.0f ? r + extent : r;
  return positive >= 0.0f && positive < extent ? positive : 0.0f;
}

// p + step, wrapped around the grid's edges: fmod(p + step + (W, H), (W, H)).
inline sycl::float2 wrap_move(sycl::float2 p, sycl::float2 step, const GridSize& size) {
  const sycl::float2 shifted = p + step + size.extent;
  return sycl::float2(wrap_axis(shifted.x(), size.extent.x()),
                      wrap_axis(shifted.y(), size.extent.y()));
}

// wrap_axis for a position in [0, extent] moved by at most about one cell (a
// unit wind direction, |component| <= 1 + 2^-22) on an axis of at least 2
// cells: shifted then lies in [0, 3 x extent) or is NaN. From 2 extents on,
// where wrap_axis takes fmod, shifted - 2 extent is fmod's remainder, and
// exact (Sterbenz's lemma); NaN gives 0 as in wrap_axis. No call and no
// branch, so a walk's steps can run in vector lanes.
inline float wrap_axis_short(float shifted, float extent) {
  const float once = shifted >= extent ? shifted - extent : shifted;
  const float two_extents = extent + extent;
  const float wrapped = shifted >= two_extents ? shifted - two_extents : once;
  return wrapped >= 0.0f && wrapped < extent ? wrapped : 0.0f;
}

// wrap_move for steps of unit directions.
inline sycl::float2 wrap_move_short(sycl::float2 p, sycl::float2 step, const GridSize& size) {
  const sycl::float2 shifted = p + step + size.extent;
  return sycl::float2(wrap_axis_short(shifted.x(), size.extent.x()),
                      wrap_axis_short(shifted.y(), size.extent.y()));
}

// Cell of a position that wrap_move returned (inside the grid by
// construction): no clamps on the walks' dependency chain.
inline std::uint32_t wrapped_cell_index(sycl::float2 p, const GridSize& size) {
  return size.cells.x() * static_cast<std::uint32_t>(p.y()) + static_cast<std::uint32_t>(p.x());
}

// wrapped_cell_index in signed arithmetic (a level has fewer than 2^31
// cells): vector code converts floats to, and indexes with, signed integers.
inline std::int32_t wrapped_cell_offset(sycl::float2 p, std::int32_t width) {
  return width * static_cast<std::int32_t>(p.y()) + static_cast<std::int32_t>(p.x());
}

inline void atomic_add(float* field, std::uint32_t index, float amount) {
  kernel_math::atomic_add(field[index], amount);
}

// Spreads amount over the four cells around p (cell centres at +0.5); the
// corners are clamped to the grid, so the border cells keep what lands
// beyond them. The level must be at least 2 x 2.
inline void atomic_add_bilinear(float* field, sycl::uint2 size, sycl::float2 p, float amount) {
  const sycl::float2 q = p - sycl::float2(0.5f, 0.5f);
  // Clamped as floats first (NaN and huge values cannot be converted), then
  // as integers (W - 2 may round up in float on very wide levels).
  const float fx0 = kernel_math::smaller(kernel_math::larger(sycl::floor(q.x()), 0.0f), static_cast<float>(size.x()));
  const float fy0 = kernel_math::smaller(kernel_math::larger(sycl::floor(q.y()), 0.0f), static_cast<float>(size.y()));
  const std::uint32_t ix = sycl::min(static_cast<std::uint32_t>(fx0), size.x() - 2u);
  const std::uint32_t iy = sycl::min(static_cast<std::uint32_t>(fy0), size.y() - 2u);
  const float fx = kernel_math::smaller(kernel_math::positive_part(q.x() - static_cast<float>(ix)), 1.0f);
  const float fy = kernel_math::smaller(kernel_math::positive_part(q.y() - static_cast<float>(iy)), 1.0f);
  const std::uint32_t c = iy * size.x() + ix;
  // Four different cells: all read before the first add (atomic_add_from).
  const float seen00 = kernel_math::atomic_read(field[c]);
  const float seen10 = kernel_math::atomic_read(field[c + 1u]);
  const float seen01 = kernel_math::atomic_read(field[c + size.x()]);
  const float seen11 = kernel_math::atomic_read(field[c + size.x() + 1u]);
  kernel_math::atomic_add_from(field[c], seen00, amount * (1.0f - fx) * (1.0f - fy));
  kernel_math::atomic_add_from(field[c + 1u], seen10, amount * fx * (1.0f - fy));
  kernel_math::atomic_add_from(field[c + size.x()], seen01, amount * (1.0f - fx) * fy);
  kernel_math::atomic_add_from(field[c + size.x() + 1u], seen11, amount * fx * fy);
}

// A grain lifted from a cell, hopping downwind. Random values come from the
// cell and iteration.
struct Grain {
  sycl::float2 p;
  sycl::float2 jitter;
  float hop_length;
  float long_hop;
  std::uint32_t c;
  bool active;

  Grain() = default;
  Grain(std::uint32_t x, std::uint32_t y, sycl::uint2 size_cells, std::uint32_t iteration) {
    const std::uint32_t c0 = y * size_cells.x() + x;
    HashRandom random(c0 + size_cells.x() * size_cells.y() * iteration);
    const float u1 = random.next_float();
    const float u2 = random.next_float();
    const float u3 = random.next_float();
    const float u4 = random.next_float();
    const float u5 = random.next_float();
    const float u6 = random.next_float();
    hop_length = 0.4f + 0.6f * u1;
    jitter = 0.25f * kernel_math::unit_vector(sycl::float2(u2 - 0.5f, u3 - 0.5f));
    p = sycl::float2(static_cast<float>(x) + 0.99f * u4, static_cast<float>(y) + 0.99f * u5);
    long_hop = 20.0f * u6;
    c = c0;
    active = true;
  }

  // One hop; the grain stops once a hop started from a cell not fully
  // exposed.
  void hop(const float* wind_exposure, const float* wind_dir_x, const float* wind_dir_y, const GridSize& size) {
    const float e = wind_exposure[c];
    // A hop that starts fully sheltered is carried further by the lee eddy.
    const float stretch = e == 0.0f ? long_hop : 1.0f;
    const sycl::float2 step = (sycl::float2(wind_dir_x[c], wind_dir_y[c]) * hop_length + jitter) * stretch;
    p = wrap_move(p, step, size);
    c = wrapped_cell_index(p, size);
    active = !(e < 1.0f);
  }
};

// Moves `amount` of sand from cell (x, y) to p, where its grain landed.
inline void deposit(std::uint32_t x, std::uint32_t y, float* sand_delta, sycl::uint2 size_cells, sycl::float2 p,
                    float amount) {
  atomic_add(sand_delta, y * size_cells.x() + x, -amount);
  atomic_add_bilinear(sand_delta, size_cells, p, amount);
}

// Moves `amount` of sand from cell (x, y) downwind in hops (at most 16) and
// splats it where the hopping ends.
inline void saltation(std::uint32_t x, std::uint32_t y, const float* wind_exposure,
                      float* sand_delta, sycl::uint2 size_cells, sycl::float2 size_extent,
                      float amount, std::uint32_t iteration, const float* wind_dir_x,
                      const float* wind_dir_y) {
  const GridSize size{size_cells, size_extent};
  Grain grain(x, y, size_cells, iteration);
  for (int hop = 0; hop < saltation_hops && grain.active; ++hop) grain.hop(wind_exposure, wind_dir_x, wind_dir_y, size);
  deposit(x, y, sand_delta, size_cells, grain.p, amount);
}

// An avalanche sweep runs as a gather: every cell first works out what it
// gives (avalanche_outflow), then every cell sums what it receives from its
// neighbours and itself in the order of their cell indices
// (avalanche_inflow). That is the order in which one thread would add the
// transfers cell by cell, with no atomics and the same bits on any number of
// threads.

// Diagonal neighbours count their drop at this weight, edge neighbours at 1.
inline constexpr float avalanche_diagonal_weight = 0.7071f;

// Share of a neighbour of height `neighbour` below a cell of height h.
inline float avalanche_share(float h, float neighbour, float weight, float threshold) {
  const float drop = (h - neighbour) * weight;
  const float excess = drop > threshold ? drop : 0.0f;
  return 0.4f * kernel_math::positive_part(excess - threshold) + 0.6f * kernel_math::positive_part(excess);
}

// What a cell gives in a sweep: `out` (0 for a cell that gives nothing) split
// over its lower neighbours in proportion to their shares, which add up to
// `total`. A cell gives only when total > 0.
struct Outflow {
  float out;
  float total;
};

// What a lower neighbour of the given share receives from a cell's outflow.
inline float avalanche_transfer(float share, const Outflow& o) {
  float given = share * o.out * (1.0f / o.total);
  // q x out overflows for drops beyond about 1e19, and 1 / total for drops
  // of a few denormals, where q x out underflows to 0 (0 x infinity is
  // NaN). The share's fraction q / total (at most 1) taken first keeps
  // every amount within |out|.
  if (!(sycl::fabs(given) < std::numeric_limits<float>::infinity())) given = share / o.total * o.out;
  return given;
}

namespace detail {

// Cell (x, y) has index c = y x width + x, pointer-sized: a loop over a
// row's cells then steps every neighbour's address by one, which vector code
// needs.
template <bool at_border>
inline Outflow avalanche_outflow_of_cell(std::uint32_t x, std::uint32_t y, std::size_t c, const float* surface,
                                         std::uint32_t width, std::uint32_t height, float h,
                                         float threshold, bool halve, float s0) {
  const float* here = surface + c;
  const auto row = static_cast<std::ptrdiff_t>(width);
  float largest = 0.0f;
  float total = 0.0f;
#pragma GCC unroll 3
  for (int dx = -1; dx <= 1; ++dx) {
#pragma GCC unroll 3
    for (int dy = -1; dy <= 1; ++dy) {
      if (dx == 0 && dy == 0) continue;
      bool inside = true;
      if constexpr (at_border)
        inside = !(x == 0 && dx < 0) && !(y == 0 && dy < 0) && !(x + 1 >= width && dx > 0) &&
                 !(y + 1 >= height && dy > 0);
      // A neighbour outside the grid gets no share.
      const float weight = dx * dy == 0 ? 1.0f : avalanche_diagonal_weight;
      const float share = inside ? avalanche_share(h, here[dy * row + dx], weight, threshold) : 0.0f;
      largest = kernel_math::larger(largest, share);
      total = total + share;
    }
  }
  if (!(total > 0.0f)) return Outflow{0.0f, total};
  float out = kernel_math::smaller(largest / (largest / total + 1.0f), s0);
  if (halve) out = 0.5f * out;
  return Outflow{out, total};
}

template <bool at_border>
inline float avalanche_inflow_of_cell(std::uint32_t x, std::uint32_t y, std::size_t c, const float* surface,
                                      const float* out, const float* total, std::uint32_t width,
                                      std::uint32_t height, float threshold) {
  const auto row = static_cast<std::ptrdiff_t>(width);
  const float h = surface[c];
  float sum = 0.0f;
#pragma GCC unroll 3
  for (int dy = -1; dy <= 1; ++dy) {
#pragma GCC unroll 3
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) {
        // The cell's own outflow leaves it between the transfers from the
        // cells before and after it.
        const float own = out[c];
        if (own != 0.0f) sum = sum + -own;
        continue;
      }
      if constexpr (at_border)
        if ((x == 0 && dx < 0) || (y == 0 && dy < 0) || (x + 1 >= width && dx > 0) || (y + 1 >= height && dy > 0))
          continue;
      const std::ptrdiff_t n = dy * row + dx;
      const Outflow from{out[c + n], total[c + n]};
      if (!(from.total > 0.0f)) continue;
      const float weight = dx * dy == 0 ? 1.0f : avalanche_diagonal_weight;
      const float share = avalanche_share(surface[c + n], h, weight, threshold);
      if (share > 0.0f) sum = sum + avalanche_transfer(share, from);
    }
  }
  return sum;
}

inline bool interior_cell(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  return x > 0 && y > 0 && x + 1 < width && y + 1 < height;
}

}  // namespace detail

// Outflow of cell (x, y) of height h to its lower neighbours (edge weight 1,
// diagonal 0.7071), at most its sand s0; with halve set, half of it. Only
// neighbours inside the grid count.
inline Outflow avalanche_outflow(std::uint32_t x, std::uint32_t y, const float* surface, std::uint32_t width,
                                 std::uint32_t height, float h, float threshold, bool halve, float s0) {
  const std::size_t c = std::size_t{y} * width + x;
  if (detail::interior_cell(x, y, width, height))
    return detail::avalanche_outflow_of_cell<false>(x, y, c, surface, width, height, h, threshold, halve, s0);
  return detail::avalanche_outflow_of_cell<true>(x, y, c, surface, width, height, h, threshold, halve, s0);
}

// Net change of cell (x, y) in a sweep: the transfers from its neighbours
// and its own outflow, from the outflows (`out`, `total`) of every cell.
inline float avalanche_inflow(std::uint32_t x, std::uint32_t y, const float* surface, const float* out,
                              const float* total, std::uint32_t width, std::uint32_t height, float threshold) {
  const std::size_t c = std::size_t{y} * width + x;
  if (detail::interior_cell(x, y, width, height))
    return detail::avalanche_inflow_of_cell<false>(x, y, c, surface, out, total, width, height, threshold);
  return detail::avalanche_inflow_of_cell<true>(x, y, c, surface, out, total, width, height, threshold);
}

// ---- level --------------------------------------------------------------------

// The node's one level: the three host arrays and four device-only arrays of
// the same size.
class LaplacianLevel {
 public:
  // Shares the three host-backed arrays and submits the construction kernel
  // (wind_trails, sand_delta, spare_a = 0; bedrock = surface; surface =
  // bedrock + sand) without waiting.
  LaplacianLevel(Field&& surface, Field&& sand, Field&& wind_trails, sycl::queue& queue);
  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  std::uint32_t width() const { return static_cast<std::uint32_t>(size[1]); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(size[0]); }

  sycl::queue* queue;
  sycl::range<2> size;  // {rows, columns}
  LaplacianLevel* parent = nullptr;
  // Released in reverse order: spare_b first, surface last.
  Field surface;
  Field sand;
  Field bedrock;
  Field wind_trails;
  Field spare_a;  // an avalanche sweep's outflow amounts
  Field sand_delta;
  Field spare_b;  // an avalanche sweep's sums of shares
};

// ---- node object ----------------------------------------------------------------

class Arrakis : public ProgressTracker {
 public:
  // Wraps the host arrays (write-back, in place on a CPU device) and builds
  // `top`. The record's sizes must match the arrays and be at least 2.
  Arrakis(const NodeCall& call, float* surface, float* sand, float* wind_trails,
          const Parameters& parameters);

  // The driver: the step count from the duration, then one simulation run.
  void run_levels();
  // `steps` iterations (truncated) on `level`, then the wind-trail pass;
  // returns early, without trails, when the host cancels.
  void simulation(float steps, LaplacianLevel& level);

  sycl::queue queue;
  sycl::range<2> size;
  LaplacianLevel top;
  Parameters parameters;
};

}  // namespace arrakis
