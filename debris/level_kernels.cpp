// The launches of the debris kernels built per instruction-set level: warp
// noise, one work item a texel (consecutive texels of a row vectorise), and
// sliding, one work item a particle, and the rocks' claims of their cells,
// one work item a footprint cell.
#include "debris/kernels.hpp"
#include "debris/level_kernels.hpp"

namespace debris {

namespace {

void generate_warp(sycl::queue& queue, sycl::buffer<float, 2>& texture, uint32_t seed) {
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor out{texture, cgh, sycl::write_only, sycl::no_init};
    const float columns = static_cast<float>(texture.get_range()[1]);
    cgh.parallel_for(texture.get_range(), [=](sycl::id<2> i) {
      out[i] = warp_texel(static_cast<uint32_t>(i[1]), static_cast<uint32_t>(i[0]), seed, columns);
    });
  });
}

void slide(sycl::queue& queue, const SlideWork& work) {
  const float cell = work.cell;
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor pos{work.positions, cgh, sycl::read_write};
    sycl::accessor sim{work.states, cgh, sycl::read_write};
    sycl::accessor terrain{work.heights, cgh, sycl::read_only};
    sycl::accessor ctx{work.context, cgh, sycl::read_only};
    sycl::accessor trail_claims{work.claims, cgh, sycl::read_write};
    cgh.parallel_for(sycl::range<1>(work.particles), [=](sycl::id<1> i) {
      const GlobalContext context = ctx[0];
      const uint32_t slot = static_cast<uint32_t>(i[0]);
      ParticlePos p = pos[i];
      ParticleSim s = sim[i];
      // Of a slot's stores into one cell on consecutive steps only the last
      // can stand (the step orders them, and claims of other slots order by
      // slot first), so it alone is claimed, once the rock has moved on or
      // stopped sliding: most steps need no atomic operation.
      uint32_t pending_row = ~0u, pending_column = ~0u;
      uint64_t pending = 0;
      float pending_value = 0.0f;
      const auto claim_pending = [&] {
        if (pending == 0u) return;
        sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device> claim(
            trail_claims[sycl::id<2>(pending_row, pending_column)]);
        claim.fetch_max(pending);
      };
      for (uint32_t step = 0; step < simulation_steps && s.active != 0; ++step) {
        const auto trail = [&](uint32_t row, uint32_t column, float value) {
          if (row != pending_row || column != pending_column) {
            claim_pending();
            pending_row = row;
            pending_column = column;
          }
          pending = trail_claim(slot, step, value);
          pending_value = value;
        };
        const ParticlePos p_before = p;
        const ParticleSim s_before = s;
        simulate_step(p, s, context, terrain, trail, cell);
        if (unchanged_by_step(p_before, s_before, p, s)) {
          // At rest: the remaining steps would store the same value into the
          // same cell and change nothing else; the last of them stands.
          pending = trail_claim(slot, simulation_steps - 1u, pending_value);
          break;
        }
      }
      claim_pending();
      pos[i] = p;
      sim[i] = s;
    });
  });
}

void claim_cells(sycl::queue& queue, const ClaimWork& work) {
  const uint64_t first = work.first, items = work.items, base = work.base;
  const uint32_t offset = work.offset, count = work.count, n_cells = work.n_cells, warp_width = work.warp_width;
  const float scale = work.scale;
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor prefix{work.prefix, cgh, sycl::read_only};
    sycl::accessor ren{work.rocks, cgh, sycl::read_only};
    sycl::accessor windows{work.windows, cgh, sycl::read_only};
    sycl::accessor w1{work.warp1, cgh, sycl::read_only};
    sycl::accessor w2{work.warp2, cgh, sycl::read_only};
    sycl::accessor a{work.shapes_a, cgh, sycl::read_only};
    sycl::accessor b{work.shapes_b, cgh, sycl::read_only};
    sycl::accessor terrain{work.heights, cgh, sycl::read_only};
    sycl::accessor cell_claims{work.claims, cgh, sycl::read_write};
    cgh.parallel_for(sycl::range<1>(items), [=](sycl::id<1> i) {
      const WorkItem item = find_work_item(prefix, first + i[0], offset, count, base);
      const ParticleRen& r = ren[item.slot];
      const FootprintCell cell = footprint_cell(r, windows[item.slot], item.index, n_cells);
      if (!cell.valid) return;
      const uint32_t k = item.slot - offset;
      const RockSample sample = rock_sample(r, cell.p, a[k], b[k], w1, w2, scale, warp_width);
      const sycl::id<2> at(cell.y, cell.x);
      // Ordered: a NaN height, or a NaN rock, never claims.
      if (!(sample.height > terrain[at])) return;
      sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device> claim(cell_claims[at]);
      claim.fetch_max(height_claim(sample.height, sample.id));
    });
  });
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const LevelKernels level_kernels{&generate_warp, &slide, &claim_cells};
}  // namespace VANTOR_KERNEL_VARIANT

}  // namespace debris
