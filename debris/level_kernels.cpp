// The launches of the debris kernels built per instruction-set level: warp
// noise, one work item a texel (consecutive texels of a row vectorise),
// sliding, a few particles a work item on a CPU, and the rocks' claims of
// their cells, a footprint cell a work item (a run of them on a CPU).
#include "debris/kernels.hpp"
#include "debris/level_kernels.hpp"
#include "device/neighbourhood.hpp"
#include "device/sycl_toolchain.hpp"

namespace debris {

namespace {

// Slots a work item slides on a CPU device: sixteen chains overlap better
// than four or eight, at one thread and at eight, though their state no
// longer fits in registers.
constexpr uint32_t slide_cpu_lanes = 16;
// Footprint items a CPU samples together: a vector of floats at AVX-512.
constexpr uint32_t claim_cpu_lanes = 16;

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
  float value = 0.0f;

  template <class Claims>
  void settle(const Claims& claims) const {
    if (claim == 0u) return;
    sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device> cell(
        claims[sycl::id<2>(row, column)]);
    cell.fetch_max(claim);
  }
  template <class Claims>
  void store(const Claims& claims, uint32_t r, uint32_t c, uint32_t slot, uint32_t step, float v) {
    if (r != row || c != column) {
      settle(claims);
      row = r;
      column = c;
    }
    claim = trail_claim(slot, step, v);
    value = v;
  }
  // The rock is at rest: every remaining step would store the same value
  // into the same cell, and the last of them stands.
  void rest(uint32_t slot) { claim = trail_claim(slot, simulation_steps - 1u, value); }
};

// Slides slots first .. first + lanes - 1 in lockstep, each part of a step
// over all of them before the next (kernels.hpp): one rock's steps are a
// single chain of dependent operations, and interleaving independent rocks
// lets a CPU core overlap their chains. A rock drops out once it has left
// the world or come to rest. The lane loops run over all Lanes, a missing
// lane never sliding: with a fixed trip count they unroll completely, so
// each lane's state has a fixed place. The accessors come by value: read
// through the kernel object, they were loaded again after the stores and
// atomics that might alias it.
template <uint32_t Lanes, class Positions, class States, class Terrain, class Claims>
VANTOR_INLINE_CALLS void slide_slots(uint32_t first, uint32_t lanes, const Positions pos, const States sim, const Terrain terrain,
                 const GlobalContext& context, const Claims trail_claims, float cell) {
  ParticlePos p[Lanes] = {};
  ParticleSim s[Lanes] = {};
  PendingTrail pending[Lanes];
  SlopeSample slope[Lanes] = {};
  SlopeAngle angle[Lanes] = {};
  bool sliding[Lanes] = {};
#pragma GCC unroll 16
  for (uint32_t l = 0; l < Lanes; ++l) {
    if (l >= lanes) continue;
    p[l] = pos[first + l];
    s[l] = sim[first + l];
    sliding[l] = s[l].active != 0;
  }
  for (uint32_t step = 0; step < simulation_steps; ++step) {
#pragma GCC unroll 16
    for (uint32_t l = 0; l < Lanes; ++l) {
      if (!sliding[l]) continue;
      const uint32_t slot = first + l;
      const auto trail = [&](uint32_t row, uint32_t column, float value) {
        pending[l].store(trail_claims, row, column, slot, step, value);
      };
      slope[l] = slope_under(p[l], s[l], context, terrain, trail);
    }
#pragma GCC unroll 16
    for (uint32_t l = 0; l < Lanes; ++l) {
      if (sliding[l]) angle[l] = slope_angle(slope[l].s);
    }
    bool any = false;
#pragma GCC unroll 16
    for (uint32_t l = 0; l < Lanes; ++l) {
      if (!sliding[l]) continue;
      const ParticlePos p_before = p[l];
      const ParticleSim s_before = s[l];
      slide_on(p[l], s[l], context, slope[l], angle[l], cell);
      if (unchanged_by_step(p_before, s_before, p[l], s[l])) {
        pending[l].rest(first + l);
        sliding[l] = false;
      } else {
        sliding[l] = s[l].active != 0;
      }
      any = any || sliding[l];
    }
    if (!any) break;
  }
#pragma GCC unroll 16
  for (uint32_t l = 0; l < Lanes; ++l) {
    if (l >= lanes) continue;
    pending[l].settle(trail_claims);
    pos[first + l] = p[l];
    sim[first + l] = s[l];
  }
}

// A GPU has the parallelism without lanes and slides one slot an item. A CPU
// device slides several per item; its items are launched as work-groups of
// one, which a CPU runtime may share out one by one, whereas a range of the
// few items a batch then has may run on fewer threads than there are.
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
    const auto slide_item = [=](uint32_t item) {
      const uint32_t first = item * Lanes;
      const uint32_t lanes = particles - first < Lanes ? particles - first : Lanes;
      const GlobalContext context = ctx[0];
      slide_slots<Lanes>(first, lanes, pos, sim, terrain, context, trail_claims, cell);
    };
    if constexpr (Lanes == 1) {
      cgh.parallel_for(sycl::range<1>(items), [=](sycl::id<1> i) { slide_item(static_cast<uint32_t>(i[0])); });
    } else {
      cgh.parallel_for(sycl::nd_range<1>(sycl::range<1>(items), sycl::range<1>(1)),
                       [=](sycl::nd_item<1> i) { slide_item(static_cast<uint32_t>(i.get_global_id(0))); });
    }
  });
}

void slide(sycl::queue& queue, const SlideWork& work) {
  if (queue.get_device().is_cpu()) {
    slide_lanes<slide_cpu_lanes>(queue, work);
  } else {
    slide_lanes<1>(queue, work);
  }
}

// A 2-D accessor's cells read through 32-bit offsets, which GCC's vectoriser
// can gather from (64-bit ones it cannot). The grid (below 46341 cells a
// side) and the warp textures stay under 2^31 cells.
template <class Accessor>
struct NarrowCells {
  const float* cells;
  uint32_t width;
  explicit NarrowCells(const Accessor& a)
      : cells(kernel_math::cells_of(a)),
        width(static_cast<uint32_t>(a.get_range()[1])) {}
  float operator[](const sycl::id<2>& i) const {
    return cells[static_cast<uint32_t>(i[0]) * width + static_cast<uint32_t>(i[1])];
  }
};

// Claims of the items first .. end - 1 of one rock's window, Lanes at a
// time: the lanes' samples are worked out together (on a CPU the loop over
// them vectorises) before the few that stand above the terrain claim their
// cells one by one. Lanes past the end, or whose cell is not valid, claim
// nothing; their cells are (0, 0) or on the grid, so every read stays inside.
template <uint32_t Lanes, class Warp, class Terrain, class Claims>
inline void claim_span(const ParticleRen& ren, const RockFrame& frame, const SharpRock& rock_a, const SharpRock& rock_b,
                       const FootprintWindow& w, uint64_t index, uint64_t end, const Warp& warp1, const Warp& warp2,
                       const Terrain& terrain, const Claims& cell_claims, uint32_t n_cells, uint32_t warp_width) {
  const Footprint f = footprint_of(ren.cell_position, ren.cell_size);
  WindowPlace at(w, index);
  for (; index < end; index += Lanes) {
    // The lanes' cells, found one by one: their numbering is 64-bit.
    sycl::float2 points[Lanes];
    uint32_t xs[Lanes], ys[Lanes];
    uint32_t valid[Lanes];  // flags as wide as the lanes' floats, so they vectorise together
    for (uint32_t l = 0; l < Lanes; ++l, at.advance(w)) {
      const FootprintCell cell = footprint_cell_at(f, at.row, at.column, ren.work_count, n_cells);
      points[l] = cell.p;
      xs[l] = cell.x;
      ys[l] = cell.y;
      valid[l] = cell.valid;
    }
    const uint32_t lanes = end - index < Lanes ? static_cast<uint32_t>(end - index) : Lanes;
    uint32_t stands[Lanes];
    uint64_t claims[Lanes];
    for (uint32_t l = 0; l < Lanes; ++l) {
      const RockSample sample = rock_sample(ren, frame, points[l], rock_a, rock_b, warp1, warp2, warp_width);
      // Read whatever the lane: a load on a condition does not vectorise.
      const float ground = terrain[sycl::id<2>(ys[l], xs[l])];
      // Ordered: a NaN height, or a NaN rock, never claims.
      stands[l] = (l < lanes) & (valid[l] != 0u) & (sample.height > ground);
      claims[l] = height_claim(sample.height, sample.id);
    }
    for (uint32_t l = 0; l < Lanes; ++l) {
      if (stands[l] == 0u) continue;
      sycl::atomic_ref<uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device> claim(
          cell_claims[sycl::id<2>(ys[l], xs[l])]);
      claim.fetch_max(claims[l]);
    }
  }
}

template <uint32_t Lanes>
void claim_lanes(sycl::queue& queue, const ClaimWork& work) {
  const uint64_t first = work.first, items = work.items, base = work.base;
  const uint32_t offset = work.offset, count = work.count, n_cells = work.n_cells, warp_width = work.warp_width;
  const uint64_t run = footprint_items_per_work_item(queue.get_device());
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor prefix{work.prefix, cgh, sycl::read_only};
    sycl::accessor ren{work.rocks, cgh, sycl::read_only};
    sycl::accessor windows{work.windows, cgh, sycl::read_only};
    sycl::accessor w1{work.warp1, cgh, sycl::read_only};
    sycl::accessor w2{work.warp2, cgh, sycl::read_only};
    sycl::accessor a{work.shapes_a, cgh, sycl::read_only};
    sycl::accessor b{work.shapes_b, cgh, sycl::read_only};
    sycl::accessor frames{work.frames, cgh, sycl::read_only};
    sycl::accessor terrain{work.heights, cgh, sycl::read_only};
    sycl::accessor cell_claims{work.claims, cgh, sycl::read_write};
    cgh.parallel_for(sycl::range<1>((items + run - 1u) / run), [=](sycl::id<1> i) {
      const uint64_t g = i[0] * run;
      for_footprint_spans(prefix, ren, windows, first + g, items - g < run ? items - g : run, offset, count, base,
                          [&](uint32_t slot, const ParticleRen& r, const FootprintWindow& w, uint64_t index,
                              uint64_t end) {
                            const uint32_t k = slot - offset;
                            claim_span<Lanes>(r, frames[k], a[k], b[k], w, index, end, NarrowCells(w1),
                                              NarrowCells(w2), NarrowCells(terrain), cell_claims, n_cells, warp_width);
                          });
    });
  });
}

// A CPU claims a run of items per work item (footprint_items_per_work_item),
// in vectors of lanes; a GPU one item per work item.
void claim_cells(sycl::queue& queue, const ClaimWork& work) {
  if (queue.get_device().is_cpu()) {
    claim_lanes<claim_cpu_lanes>(queue, work);
  } else {
    claim_lanes<1>(queue, work);
  }
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const LevelKernels level_kernels{&generate_warp, &slide, &claim_cells};
}  // namespace VANTOR_KERNEL_VARIANT

}  // namespace debris
