// The launches of the debris kernels built per instruction-set level: warp
// noise, one work item a texel (consecutive texels of a row vectorise), and
// sliding, one work item a particle, and the rocks' claims of their cells,
// one work item a footprint cell.
#include "debris/kernels.hpp"
#include "debris/level_kernels.hpp"

namespace debris {

namespace {

// Slots a work item slides on a CPU device. 8 overlap a little more on one
// thread, but leave a batch too few items to share out among eight threads.
constexpr uint32_t slide_cpu_lanes = 4;

void generate_warp(sycl::queue& queue, sycl::buffer<float, 2>& texture, uint32_t seed) {
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor out{texture, cgh, sycl::write_only, sycl::no_init};
    const float columns = static_cast<float>(texture.get_range()[1]);
    cgh.parallel_for(texture.get_range(), [=](sycl::id<2> i) {
      out[i] = warp_texel(static_cast<uint32_t>(i[1]), static_cast<uint32_t>(i[0]), seed, columns);
    });
  });
}

// A slot's trail store waiting for its claim. Of a slot's stores into one
// cell on consecutive steps only the last can stand (the step orders them,
// and claims of other slots order by slot first), so it alone is claimed,
// once the rock has moved on or stopped sliding: most steps need no atomic
// operation.
struct PendingTrail {
  uint32_t row = ~0u, column = ~0u;
  uint64_t claim = 0;

  template <class Claims>
  void settle(const Claims& claims) const {
    if (claim == 0u) return;
    sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device> cell(
        claims[sycl::id<2>(row, column)]);
    cell.fetch_max(claim);
  }
  template <class Claims>
  void store(const Claims& claims, uint32_t r, uint32_t c, uint64_t next) {
    if (r != row || c != column) {
      settle(claims);
      row = r;
      column = c;
    }
    claim = next;
  }
};

// Each work item slides Lanes consecutive slots in lockstep, each part of a
// step over all its rocks before the next part (kernels.hpp): one rock's
// steps are a single chain of dependent operations, and interleaving
// independent rocks lets a CPU core overlap their chains. A GPU has the
// parallelism without it and runs one slot an item.
template <uint32_t Lanes>
void slide_lanes(sycl::queue& queue, const SlideWork& work) {
  const float cell = work.cell;
  const uint32_t particles = work.particles;
  const uint32_t items = (particles + Lanes - 1u) / Lanes;
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor pos{work.positions, cgh, sycl::read_write};
    sycl::accessor sim{work.states, cgh, sycl::read_write};
    sycl::accessor terrain{work.heights, cgh, sycl::read_only};
    sycl::accessor ctx{work.context, cgh, sycl::read_only};
    sycl::accessor trail_claims{work.claims, cgh, sycl::read_write};
    cgh.parallel_for(sycl::range<1>(items), [=](sycl::id<1> i) {
      const GlobalContext context = ctx[0];
      const uint32_t first = static_cast<uint32_t>(i[0]) * Lanes;
      const uint32_t lanes = particles - first < Lanes ? particles - first : Lanes;
      ParticlePos p[Lanes];
      ParticleSim s[Lanes];
      PendingTrail pending[Lanes];
      SlopeSample slope[Lanes] = {};
      SlopeAngle angle[Lanes] = {};
      for (uint32_t l = 0; l < lanes; ++l) {
        p[l] = pos[first + l];
        s[l] = sim[first + l];
      }
      for (uint32_t step = 0; step < simulation_steps; ++step) {
        for (uint32_t l = 0; l < lanes; ++l) {
          if (s[l].active == 0) continue;
          const uint32_t slot = first + l;
          const auto trail = [&](uint32_t row, uint32_t column, float value) {
            pending[l].store(trail_claims, row, column, trail_claim(slot, step, value));
          };
          slope[l] = slope_under(p[l], s[l], context, terrain, trail);
        }
        for (uint32_t l = 0; l < lanes; ++l) {
          if (s[l].active != 0) angle[l] = slope_angle(slope[l].s);
        }
        bool sliding = false;
        for (uint32_t l = 0; l < lanes; ++l) {
          if (s[l].active == 0) continue;
          slide_on(p[l], s[l], context, slope[l], angle[l], cell);
          sliding = sliding || s[l].active != 0;
        }
        // Every rock of the item has left the world: no step would change anything.
        if (!sliding) break;
      }
      for (uint32_t l = 0; l < lanes; ++l) {
        pending[l].settle(trail_claims);
        pos[first + l] = p[l];
        sim[first + l] = s[l];
      }
    });
  });
}

void slide(sycl::queue& queue, const SlideWork& work) {
  if (queue.get_device().is_cpu()) {
    slide_lanes<slide_cpu_lanes>(queue, work);
  } else {
    slide_lanes<1>(queue, work);
  }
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
