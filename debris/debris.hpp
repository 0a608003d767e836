// The debris node object: one DebrisSimulation call.
//
// Flow of a call: wrap the four arrays -> generate_warpnoise (two textures)
// -> run: clear ids and mask; per batch of at most 1024 rocks
// place_particles -> simulation_async (1000 sliding steps, then the trail
// claims are settled) -> render (work counts, prefix sums on the host,
// terrain under each rock, render_sharp: shapes, then each footprint cell
// is claimed (a cell a work item, a run of them on a CPU) and a second pass
// settles heights and ids);
// finally the mask from the ids. Destruction writes the arrays back.
//
// `claims` is the one device array the records do not name: 64 bits a cell,
// 0 between passes. Both the trail stores and the rock heights race on a
// cell; a claim packs the order key and the value so one atomic maximum picks
// the winner whatever the schedule, and a settling pass writes it out.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "debris/records.hpp"
#include "device/node_call.hpp"
#include "device/progress_tracker.hpp"
#include "vantor/debris.h"

namespace debris {

class Debris : public ProgressTracker {
 public:
  // Reports 0 percent. The arrays must hold resolution^2 floats each.
  Debris(const NodeCall& call, const Parameters& params, float* heights, float* rock_ids, float* rock_mask,
         float* speed_trail);
  Debris(const Debris&) = delete;
  Debris& operator=(const Debris&) = delete;

  void generate_warpnoise(sycl::buffer<float, 2>& texture, uint32_t seed);
  void run();
  void place_particles(uint32_t n, uint32_t seed);
  void simulation_async(uint32_t n);
  void render(uint32_t n);
  void render_sharp(sycl::buffer<float, 2>& warp1, sycl::buffer<float, 2>& warp2, uint32_t count,
                    uint32_t offset);
  // Work items of rocks offset .. offset + count - 1 and the prefix sum
  // before them; count >= 1. Waits for both.
  void calculate_work_amount(uint64_t& total, uint64_t& base, uint32_t count, uint32_t offset);

  sycl::queue* queue;
  Parameters params;
  sycl::range<2> grid;
  sycl::buffer<float, 2> heights, rock_ids, rock_mask, speed_trail;
  sycl::buffer<ParticleSim, 1> particle_sim;
  sycl::buffer<ParticlePos, 1> particle_pos;
  sycl::buffer<ParticleRen, 1> particle_ren;
  // Inclusive sums of the rocks' on-grid work items (64 bits: they cannot wrap).
  sycl::buffer<uint64_t, 1> work_prefix;
  sycl::buffer<FootprintWindow, 1> footprint_windows;
  sycl::buffer<float, 2> warp1, warp2;
  GlobalContext context;
  sycl::buffer<GlobalContext, 1> context_buffer;
  sycl::buffer<uint64_t, 2> claims;
};

// Context values derived from the parameters.
GlobalContext make_context(const Parameters& params);
// Stored height per world unit of a rock: world_size / (N x height_scale).
float rock_height_scale(const Parameters& params);

// Calls batch(n) for consecutive batches of at most batch_capacity rocks
// until `count` rocks are handed out. The offset is 64-bit: a count near
// 2^32 must not wrap back below it and loop for ever.
template <class Batch>
void for_each_batch(uint32_t count, Batch&& batch) {
  for (uint64_t offset = 0; offset < count; offset += batch_capacity) {
    batch(static_cast<uint32_t>(count - offset < batch_capacity ? count - offset : batch_capacity));
  }
}

}  // namespace debris
