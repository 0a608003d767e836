// Launches of the debris node; what each work-item does is in kernels.hpp.
#include "debris/debris.hpp"

#include <algorithm>

#include "debris/kernels.hpp"
#include "debris/level_kernels.hpp"
#include "device/buffers.hpp"

namespace debris {

namespace {

// Work items per rasterizer launch: a launch must stay below 2^31 items, and a
// batch can need more.
constexpr uint64_t max_launch_items = uint64_t{1} << 30;

// Wraps one caller-owned value in a buffer; on a CPU the kernels use that memory itself. The value
// has to outlive the buffer, which Debris ensures by declaring context before context_buffer:
// members are built in that order and destroyed in reverse.
template <class T>
sycl::buffer<T, 1> buffer_over_value(T* value, sycl::queue& queue) {
  if (queue.get_device().is_cpu()) {
    return sycl::buffer<T, 1>(value, sycl::range<1>(1), {sycl::property::buffer::use_host_ptr()});
  }
  return sycl::buffer<T, 1>(value, sycl::range<1>(1));
}

// Runs launch(first_item, items) over [0, total) in launches the runtime accepts.
template <class Launch>
void for_each_launch(uint64_t total, Launch&& launch) {
  // A total of 2^31 + 5 becomes launches of 2^30, 2^30 and 5 items; a total of 0 launches nothing.
  // The counter is 64-bit because totals can pass 2^32.
  for (uint64_t first = 0; first < total; first += max_launch_items) {
    launch(first, std::min(max_launch_items, total - first));
  }
}

}  // namespace

GlobalContext make_context(const Parameters& params) {
  GlobalContext c;
  c.params = params;
  const float n = static_cast<float>(params.resolution);
  c.cells_per_unit = n / params.world_size;
  c.units_per_cell = params.world_size / n;
  // The 0.5 belongs to sample_landscape, which adds the rise along two window edges. With N =
  // 1024, world_size 1024 and height_scale 100 this is 50: a stored rise of 0.1 over 4 cells gives
  // (0.1 + 0.1) / 4 * 50 = 2.5, the same as 10 world units over 4.
  c.slope_scale = (n * 0.5f) * params.height_scale / params.world_size;
  c.gravity = 9.81f;
  c.time_step = 0.03f;
  return c;
}

// Multiplying a length in cells by this gives a stored height: with N = 1024, world_size 1024 and
// height_scale 100 the factor is 0.01, so 5 cells stand 0.05 high.
float rock_height_scale(const Parameters& params) {
  return params.world_size / (static_cast<float>(params.resolution) * params.height_scale);
}

Debris::Debris(const NodeCall& call, const Parameters& p, float* heights_host, float* rock_ids_host,
               float* rock_mask_host, float* speed_trail_host)
    : ProgressTracker(call),
      queue(&call.queue),
      params(p),
      grid(p.resolution, p.resolution),
      heights(create_buffer(heights_host, grid, call.queue, true)),
      rock_ids(create_buffer(rock_ids_host, grid, call.queue, true)),
      rock_mask(create_buffer(rock_mask_host, grid, call.queue, true)),
      speed_trail(create_buffer(speed_trail_host, grid, call.queue, true)),
      particle_sim(sycl::range<1>(batch_capacity)),
      particle_pos(sycl::range<1>(batch_capacity)),
      particle_ren(sycl::range<1>(batch_capacity)),
      work_prefix(sycl::range<1>(batch_capacity)),
      footprint_windows(sycl::range<1>(batch_capacity)),
      warp1(sycl::range<2>(warp_rows, warp_columns)),
      warp2(sycl::range<2>(warp_rows, warp_columns)),
      context(make_context(p)),
      context_buffer(buffer_over_value(&context, call.queue)),
      // Only the batches use it; a call without rocks holds one cell.
      claims(p.particle_count != 0 ? grid : sycl::range<2>(1, 1)) {}

// Both textures have to be filled before run(), because render_sharp samples them for each rock it
// draws.
void Debris::generate_warpnoise(sycl::buffer<float, 2>& texture, uint32_t seed) {
  kernel_variants::chosen_kernels(level_kernels_by_level).generate_warp(*queue, texture, seed);
}

// Batches run one after another on the same heights, so later rocks slide over and rest on terrain
// that earlier batches have already raised.
void Debris::run() {
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor ids{rock_ids, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor mask{rock_mask, cgh, sycl::write_only, sycl::no_init};
    cgh.parallel_for(grid, [=](sycl::id<2> i) {
      ids[i] = 0.0f;
      mask[i] = 0.0f;
    });
  });
  const uint32_t count = params.particle_count;
  // Without rocks, claims is a single cell, and a launch over the whole grid would overrun it.
  if (count != 0) {
    queue->submit([&](sycl::handler& cgh) {
      sycl::accessor all{claims, cgh, sycl::write_only, sycl::no_init};
      cgh.parallel_for(grid, [=](sycl::id<2> i) { all[i] = 0u; });
    });
  }
  // A xorshift state of 0 stays 0 for ever, so a zero seed is replaced.
  uint32_t state = params.seed != 0 ? params.seed : hash_random_zero_replacement;
  for_each_batch(count, [&](uint32_t n) {
    // Slots restart at 0 in each batch; the fresh batch value is what makes their rocks differ
    // from those of the batch before. The state advances on the host, so the sequence does not
    // depend on device scheduling.
    place_particles(n, next_batch_value(state));
    simulation_async(n);
    render(n);
  });
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor ids{rock_ids, cgh, sycl::read_only};
    sycl::accessor mask{rock_mask, cgh, sycl::write_only, sycl::no_init};
    cgh.parallel_for(grid, [=](sycl::id<2> i) { mask[i] = ids[i] > 0.0f ? 1.0f : 0.0f; });
  });
}

void Debris::place_particles(uint32_t n, uint32_t seed) {
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor ctx{context_buffer, cgh, sycl::read_only};
    // Plain write access: the fields placement does not own keep their values.
    sycl::accessor pos{particle_pos, cgh, sycl::write_only};
    sycl::accessor ren{particle_ren, cgh, sycl::write_only};
    sycl::accessor sim{particle_sim, cgh, sycl::write_only};
    cgh.parallel_for<class place_particles>(sycl::range<1>(n), [=](sycl::id<1> i) {
      const PlacedRock rock = place_rock(static_cast<uint32_t>(i[0]), seed, ctx[0].params);
      pos[i].position = sycl::float4(rock.x, rock.y, 0.0f, rock.size);
      ParticleRen& r = ren[i];
      // An exact copy of the start position: prepare_work compares it with the final one to
      // recognise rocks that never moved.
      r.placed_position = sycl::float2(rock.x, rock.y);
      r.seed = rock.seed;
      r.relative_size = rock.relative_size;
      ParticleSim& s = sim[i];
      // With no previous direction of travel, the first step finds a dot product of 0 and skips
      // the bounce.
      s.velocity = sycl::float2(0.0f, 0.0f);
      s.surface_velocity.x() = 0.0f;
      s.surface_velocity.y() = 0.0f;
      s.surface_velocity.z() = 0.0f;
      // The records are reused by each batch, and slide_on clears this flag when a rock leaves the
      // world, so it has to be set again here.
      s.active = 1;
    });
  });
}

void Debris::simulation_async(uint32_t n) {
  const float cell = params.world_size / static_cast<float>(params.resolution);
  kernel_variants::chosen_kernels(level_kernels_by_level)
      .slide(*queue, SlideWork{particle_pos, particle_sim, heights, context_buffer, claims, n, cell});
  // Settle the trail claims; the cells no rock passed keep the host's values.
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor trail{speed_trail, cgh, sycl::read_write};
    sycl::accessor all{claims, cgh, sycl::read_write};
    cgh.parallel_for(grid, [=](sycl::id<2> i) {
      const uint64_t claim = all[i];
      // trail_claim adds 1 to the order, so even slot 0 at step 0 storing a speed of 0 leaves a
      // non-zero claim.
      if (claim != 0u) {
        // The low half is the stored value; the order in the high half has done its work once the
        // maximum is settled.
        trail[i] = sycl::bit_cast<float>(static_cast<uint32_t>(claim));
        // Rendering packs its claims differently in the same cells, so a leftover trail claim
        // would compete with rock heights.
        all[i] = 0u;
      }
    });
  });
}

void Debris::render(uint32_t n) {
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor ren{particle_ren, cgh, sycl::read_write};
    sycl::accessor pos{particle_pos, cgh, sycl::read_only};
    sycl::accessor ctx{context_buffer, cgh, sycl::read_only};
    sycl::accessor windows{footprint_windows, cgh, sycl::write_only};
    cgh.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
      ParticleRen r = ren[i];
      prepare_work(r, pos[i], ctx[0]);
      ren[i].cell_position = r.cell_position;
      ren[i].cell_size = r.cell_size;
      ren[i].work_count = r.work_count;
      // A work count of 0, given to unmoved rocks when render_all is 0, yields zero rows and so an
      // empty window.
      windows[i] = footprint_window(r.cell_position, r.cell_size, r.work_count, ctx[0].params.resolution);
    });
  });
  {
    // Prefix sums on the host; the accessors wait for the kernel above.
    sycl::host_accessor windows{footprint_windows, sycl::read_only};
    // The block ends before the next submissions because a live host accessor holds back kernels
    // that need these buffers. Entries from n on are undefined after no_init and are not read in
    // this batch.
    sycl::host_accessor prefix{work_prefix, sycl::write_only, sycl::no_init};
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; ++k) {
      sum += window_items(windows[k]);
      // Windows of 12, 0 and 30 items give 12, 12, 42. Item 12 then belongs to slot 2, the first
      // sum above it, so empty rocks are passed over.
      prefix[k] = sum;
    }
  }
  const uint32_t n_cells = params.resolution;
  const float scale = rock_height_scale(params);
  const float slope_scale = context.slope_scale;
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor ren{particle_ren, cgh, sycl::read_write};
    sycl::accessor terrain{heights, cgh, sycl::read_only};
    cgh.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
      ParticleRen r = ren[i];
      // All rocks of the batch sample the terrain before any of them is drawn, so their base
      // heights do not depend on one another.
      prepare_terrain(r, terrain, n_cells, scale, slope_scale);
      ren[i].strength = r.strength;
      ren[i].gradient = r.gradient;
      ren[i].gradient_length = r.gradient_length;
      ren[i].base_height = r.base_height;
    });
  });
  render_sharp(warp1, warp2, n, 0);
}

void Debris::calculate_work_amount(uint64_t& total, uint64_t& base, uint32_t count, uint32_t offset) {
  // The destructors of these two buffers wait for the task and copy the results into the caller's
  // variables, so both are ready on return.
  sycl::buffer<uint64_t, 1> total_buffer(&total, sycl::range<1>(1));
  sycl::buffer<uint64_t, 1> base_buffer(&base, sycl::range<1>(1));
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor prefix{work_prefix, cgh, sycl::read_only};
    sycl::accessor total_out{total_buffer, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor base_out{base_buffer, cgh, sycl::write_only, sycl::no_init};
    cgh.single_task([=] {
      // With sums 12, 12, 42, offset 1 and count 2, this reads 42 and 12: total 30, base 12. A
      // count of 0 would index the wrong entry or wrap below 0.
      const uint64_t last = prefix[offset + count - 1u];
      const uint64_t before = offset == 0 ? 0u : prefix[offset - 1u];
      total_out[0] = last - before;
      base_out[0] = before;
    });
  });
}

void Debris::render_sharp(sycl::buffer<float, 2>& warp_a, sycl::buffer<float, 2>& warp_b, uint32_t count,
                          uint32_t offset) {
  uint64_t total = 0, base = 0;
  calculate_work_amount(total, base, count, offset);
  const float scale = rock_height_scale(params);
  const uint32_t n_cells = params.resolution;
  // The width is the column count; rock_sample reaches rows up to 2 * width - 1, so the textures
  // need at least twice as many rows as columns.
  const uint32_t warp_width = static_cast<uint32_t>(warp_a.get_range()[1]);
  sycl::buffer<SharpRock, 1> rocks_a{sycl::range<1>(count)};
  sycl::buffer<SharpRock, 1> rocks_b{sycl::range<1>(count)};
  sycl::buffer<RockFrame, 1> frames{sycl::range<1>(count)};
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor a{rocks_a, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor b{rocks_b, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor f{frames, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor ren{particle_ren, cgh, sycl::read_only};
    cgh.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) {
      // Shapes and frames are numbered from 0, the particle records from offset.
      const ParticleRen& r = ren[offset + i[0]];
      a[i].init(r.seed, 0.0f);
      // The shifted seed gives each rock a second shape; rock_sample adds both heights and then
      // the lower one once more.
      b[i].init(r.seed + 1234u, 0.1f);
      f[i] = rock_frame(r, scale, warp_width);
    });
  });
  // Pass 1: every footprint item claims its cell when the rock stands above
  // the terrain there. Pass 2, after all claims: each claimed cell is taken
  // by exactly one of its items, which writes height and id together.
  const LevelKernels& kernels = kernel_variants::chosen_kernels(level_kernels_by_level);
  const uint64_t run = footprint_items_per_work_item(queue->get_device());
  // Both passes cover the same items, so each claim made here is visited again and reset to 0 by
  // the second pass.
  for_each_launch(total, [&](uint64_t first, uint64_t items) {
    kernels.claim_cells(*queue, ClaimWork{work_prefix, particle_ren, footprint_windows, warp_a, warp_b, rocks_a, rocks_b,
                                          frames, heights, claims, first, items, base, offset, count, n_cells,
                                          warp_width});
  });
  for_each_launch(total, [&](uint64_t first, uint64_t items) {
    queue->submit([&](sycl::handler& cgh) {
      sycl::accessor prefix{work_prefix, cgh, sycl::read_only};
      sycl::accessor ren{particle_ren, cgh, sycl::read_only};
      sycl::accessor windows{footprint_windows, cgh, sycl::read_only};
      sycl::accessor terrain{heights, cgh, sycl::read_write};
      sycl::accessor ids{rock_ids, cgh, sycl::read_write};
      sycl::accessor cell_claims{claims, cgh, sycl::read_write};
      // Rounds up so that a partial run is kept: 100 items in runs of 32 take 4 work items, the
      // last covering 4.
      cgh.parallel_for(sycl::range<1>((items + run - 1u) / run), [=](sycl::id<1> i) {
        const uint64_t g = i[0] * run;
        const auto take_cell = [&](uint32_t, const ParticleRen&, const FootprintCell& cell) {
          const sycl::id<2> at(cell.y, cell.x);
          sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device> claim(cell_claims[at]);
          // Claims only go back to 0 in this pass: a cell no rock claimed, or
          // one already taken, needs no exchange.
          if (claim.load() == 0u) return;
          // Items of overlapping rocks can all see the claim before one takes it; the exchange
          // hands the non-zero value to a single item, so the plain writes below do not race.
          const uint64_t won = claim.exchange(0u);
          if (won == 0u) return;
          // No comparison with the terrain is needed, as the maximum already chose the winner. The
          // key restores the exact float: 1.0f is stored as 0xBF800000 and comes back as
          // 0x3F800000.
          terrain[at] = float_from_order_key(static_cast<uint32_t>(won >> 32));
          ids[at] = sycl::bit_cast<float>(static_cast<uint32_t>(won));
        };
        for_footprint_cells(prefix, ren, windows, first + g, items - g < run ? items - g : run, offset, count, base, n_cells,
                            take_cell);
      });
    });
  });
}

}  // namespace debris
