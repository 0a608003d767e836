// The flow node: FlowSimulation's node object, its walk and its per-cell
// kernels.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <limits>

#include "device/float_atomics.hpp"
#include "device/hash_random.hpp"
#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "flow/flow_common.hpp"
#include "vantor/flow.h"

namespace flow {

using LaplacianLevel = PitFillingLevel;

// Each batch adds v / 32 / (v + 8) of its scaled visits v: below 1/32.
inline float folded_flow(float visits, float norm) {
  const float v = visits * norm;
  return (v * 0.03125f) / (v + 8.0f);
}

// The walk of one flow particle from p: a visit in every cell it occupies,
// one unit step at a time, turning downhill with a random table direction.
// It ends at the border of the traced area, after max_steps - 1 visits, or
// when it has not descended more than max(0.08 x max_steps, 4) times.
template <typename Heights, typename Visits, typename Directions>
inline void walk_flow_particle(sycl::float2 p, std::uint32_t s, std::uint32_t max_steps,
                               const TracedArea& area, const Heights& heights,
                               const Visits& visits, const Directions& directions) {
  if (!area.contains(p)) return;
  sycl::float2 g;
  float h_cur = measure(heights, p, g);
  float slope = sycl::length(g);
  if (!(slope > 0.0f)) return;
  sycl::float2 d = -g / slope;
  const float stuck_limit = sycl::fmax(0.08f * static_cast<float>(max_steps), 4.0f);
  const float last_step = static_cast<float>(max_steps - 1u);
  float steps = 0.0f;
  float stuck = 0.0f;
  // No height before the start: the first move counts as a descent.
  float h_prev = std::numeric_limits<float>::infinity();
  for (;;) {
    const sycl::id<2> cell(static_cast<std::uint32_t>(p.y()), static_cast<std::uint32_t>(p.x()));
    kernel_math::count_one(visits[cell]);
    p += d;
    if (!area.contains(p)) return;
    if (!(h_cur < h_prev)) stuck += 1.0f;
    xorshift32(s);
    const float h_new = measure(heights, p, g);
    slope = sycl::length(g);
    if (slope > 0.0f) {
      const sycl::float2 r = directions[(s * hash_random_multiplier - 1u) & direction_mask];
      const sycl::float2 turned = 1.2f * d + 0.7f * r - g / slope;
      // A turn that cancels out keeps the heading.
      if (turned.x() != 0.0f || turned.y() != 0.0f) d = kernel_math::unit_vector(turned);
    }
    steps += 1.0f;
    if (steps == last_step || stuck > stuck_limit) return;
    h_prev = h_cur;
    h_cur = h_new;
  }
}

// The node object of one FlowSimulation call.
class Flow : public ProgressTracker {
 public:
  sycl::range<2> size;  // {height, width}
  Parameters parameters;
  FloatBuffer heights_in;  // only read
  FloatBuffer work_height;
  FloatBuffer flow_out;
  VisitBuffer batch_flow;        // visits of the current batch
  FloatBuffer seed_probability;  // one cell when absent; only read

  // heights and flow are required; seed_probability may be null.
  Flow(const NodeCall& call, const Parameters& parameters, const float* heights, float* flow,
       const float* seed_probability);

  // The driver; sets cancelled when the host cancels.
  void process();
  // Fills the pits of work_height.
  void fill_pits();
  // Submits the walks start .. start + count - 1 of the sorted particles.
  void flow(ParticleBuffer& particles, WalkIndexBuffer& walk_indices, std::uint32_t start,
            std::uint32_t count, std::uint32_t max_steps, FloatBuffer& work_height,
            VisitBuffer& batch_flow, DirectionBuffer& directions);

  // work_height = heights_in.
  void copy_heights();
  // flow_out = batch_flow = 0.
  void clear_flow();
  // Folds batch_flow into flow_out, feeds it back into work_height and
  // clears it.
  void accumulate(float norm, float feedback);
};

}  // namespace flow
