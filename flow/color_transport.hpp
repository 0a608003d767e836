// The colour transport node: ColorTransportSimulation's node object, its walk
// and its per-cell kernels.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "device/float_atomics.hpp"
#include "device/hash_random.hpp"
#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "flow/flow_common.hpp"
#include "vantor/flow.h"

namespace color_transport {

using flow::DirectionBuffer;
using flow::FloatBuffer;
using flow::ParticleBuffer;
using flow::WalkIndexBuffer;
using flow::TracedArea;
using LaplacianLevel = flow::PitFillingLevel;

// A cell's deposits of the current batch: the sums of colours 0 and 1, then
// the sum of colour 2 and the visit count, as float pairs (kernel_math::
// FloatPair). A step adds to all four with two compare-exchanges on one cache
// line; four float arrays took four, on four lines that moved between cores
// wherever walks met.
struct alignas(16) CellDeposits {
  std::uint64_t colours01 = 0, colour2_visits = 0;
};
using DepositBuffer = sycl::buffer<CellDeposits, 2>;

template <typename Accessor>
inline float measure(const Accessor& heights, sycl::float2 p, sycl::float2& gradient) {
  return flow::measure(heights, p, gradient);
}

// Mean number of steps between two pick-ups, in cells, from the record's
// distance control: height x (e^(5d) - 1) / (e^5 - 1), plus
// height x 400 x (d - 0.95)^2 from 0.95 on (so 1 gives twice the height).
float pickup_distance(float distance, std::int32_t height);

// Weight of a cell's own colour in the blend, 16 / (intensity + 0.1) - 14.
// A negative weight (intensity above about 1.0429 or below -0.1) would put the
// blend's denominator through 0: it counts as 0, the plain mean of the
// deposits. At intensity -0.1 the weight is +infinity: the own colour alone.
float own_colour_weight(float intensity);

// Step limit of a particle from its mask value m and the budget:
// m x budget - 1, at most 2^24. A NaN mask gives a NaN limit, which no step
// count reaches: only the border and the stuck limit end that walk.
inline float colour_step_limit(float m, float budget) {
  const float limit = m * budget - 1.0f;
  return limit != limit ? limit : sycl::fmin(limit, flow::max_trace_steps);
}

// What every walk of one submission shares.
struct ColourWalk {
  std::uint32_t seed;
  float budget;           // B: the short or the long step count
  float pickup_distance;  // D
  TracedArea area;
};

inline sycl::id<2> cell_of(sycl::float2 p) {
  return sycl::id<2>(static_cast<std::uint32_t>(p.y()), static_cast<std::uint32_t>(p.x()));
}

template <typename Deposits>
inline void deposit(const Deposits& deposits, sycl::id<2> cell, float c0, float c1, float c2) {
  CellDeposits& d = deposits[cell];
  kernel_math::atomic_add_pair(d.colours01, {c0, c1});
  kernel_math::atomic_add_pair(d.colour2_visits, {c2, 1.0f});
}

// The walk of particle idx from p: it deposits the colour it carries into
// every cell it occupies and picks up the colour of the cell it is on each
// time its step count passes the next mark (marks spaced uniformly in [0, D]).
// It ends at the border of the traced area, when t reaches its step limit or
// after more than max(4, 0.2 x B) steps that did not descend.
template <bool has_mask, bool no_jitter, typename Heights, typename Channel, typename Deposits,
          typename Directions, typename Mask>
inline void walk_colour_particle(std::uint32_t idx, sycl::float2 p, const ColourWalk& walk,
                                 const Heights& heights, const Channel& channel0,
                                 const Channel& channel1, const Channel& channel2,
                                 const Deposits& deposits, const Directions& directions,
                                 const Mask& mask) {
  if (!walk.area.contains(p)) return;
  sycl::float2 g;
  const float h0 = measure(heights, p, g);
  float slope = sycl::length(g);
  if (!(slope > 0.0f)) return;
  sycl::float2 d = -g / slope;
  sycl::id<2> cell = cell_of(p);
  float c0 = channel0[cell];
  float c1 = channel1[cell];
  float c2 = channel2[cell];
  const int stuck_limit = sycl::max(4, static_cast<int>(0.2f * walk.budget));
  std::uint32_t s = walk.seed + idx;
  if (s == 0) s = hash_random_zero_replacement;
  xorshift32(s);
  xorshift32(s);
  const float D = walk.pickup_distance;
  float next_pickup = unit_float(s) * D;
  float step_limit = -1.0f;
  if constexpr (has_mask) {
    step_limit = colour_step_limit(mask[cell], walk.budget);
  } else {
    step_limit = colour_step_limit(1.0f, walk.budget);
  }
  float t = 0.0f;
  int stuck = 0;
  float previous = h0;
  for (;;) {
    deposit(deposits, cell, c0, c1, c2);
    if (!(t < next_pickup)) {
      c0 = channel0[cell];
      c1 = channel1[cell];
      c2 = channel2[cell];
      next_pickup += unit_float(xorshift32(s)) * D;
    }
    p += d;
    if (!walk.area.contains(p)) return;
    xorshift32(s);
    const std::uint32_t k = ((s * hash_random_multiplier - 1u) & 0x7FFFFFFFu) & flow::direction_mask;
    const float h = measure(heights, p, g);
    slope = sycl::length(g);
    if (slope > 0.0f) {
      sycl::float2 r(0.0f, 0.0f);
      if constexpr (!no_jitter) r = directions[k];
      const sycl::float2 turned = 0.9f * d + 0.7f * r - g / slope;
      if (turned.x() != 0.0f || turned.y() != 0.0f) d = kernel_math::unit_vector(turned);
    }
    t += 1.0f;
    if (h >= previous) ++stuck;
    previous = h;
    if (t >= step_limit || stuck > stuck_limit) return;
    cell = cell_of(p);
  }
}

// One channel of the blend: moves c by f towards the weighted mean of its own
// colour (weight b) and the n deposits a (weight w each); q = 1 / (n w + b).
inline float blended_colour(float c, float a, float w, float b, float f, float q) {
  return c * (1.0f - f) + ((c * b + a * w) * q) * f;
}

// The node object of one ColorTransportSimulation call.
class ColorTransport : public ProgressTracker {
 public:
  sycl::range<2> size;  // {height, width}
  Parameters parameters;
  FloatBuffer heights_in;  // only read
  FloatBuffer work_height;
  FloatBuffer channel0;
  FloatBuffer channel1;
  FloatBuffer channel2;
  DepositBuffer deposits;        // of the current batch
  FloatBuffer seed_probability;  // one cell when absent; only read
  FloatBuffer mask;              // one cell when absent; only read

  // heights and the channels are required; seed_probability and mask may be
  // null.
  ColorTransport(const NodeCall& call, const Parameters& parameters, const float* heights,
                 float* channel0, float* channel1, float* channel2, const float* seed_probability,
                 const float* mask);

  // The driver; sets cancelled when the host cancels.
  void process();
  // Fills the pits of work_height.
  void fill_pits();
  // Submits the walks start .. start + count - 1 of the sorted particles with
  // budget B.
  void color_transport_full(ParticleBuffer& particles, WalkIndexBuffer& walk_indices,
                            std::uint32_t start, std::uint32_t count, float budget,
                            FloatBuffer& work_height, FloatBuffer& channel0, FloatBuffer& channel1,
                            FloatBuffer& channel2, DepositBuffer& deposits,
                            DirectionBuffer& directions, FloatBuffer& mask);

  // work_height = heights_in.
  void copy_heights();
  // deposits = 0.
  void clear_deposits();
  // Blends the batch's deposits into the channels (deposit weight w, own
  // weight b as own_colour_weight gives it, fraction f), raises work_height by
  // visits x height_step and clears the deposits.
  void blend(float w, float b, float f, float height_step);
};

}  // namespace color_transport
