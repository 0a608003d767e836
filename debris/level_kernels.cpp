// The launches of the debris kernels built per instruction-set level: warp
// noise, one work item a texel (consecutive texels of a row vectorise),
// sliding, one rock a work item (on a CPU a run of rocks, vectorised
// across them), and the rocks' claims of their cells, a footprint cell a
// work item (a run of them on a CPU).
#include "debris/kernels.hpp"
#include "debris/level_kernels.hpp"
#include "device/neighbourhood.hpp"
#include "device/sycl_toolchain.hpp"

namespace debris {

namespace {

// Slots a work item slides on a CPU device, in vectors across them: two
// AVX-512 vectors beat one at one thread and match it at eight; the lanes'
// library calls overlap too.
constexpr uint32_t slide_cpu_lanes = 32;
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
      // The cell is claimed when the rock has left it, a step or more later:
      // its cache line is fetched meanwhile.
      const auto cell = claims.template get_multi_ptr<sycl::access::decorated::no>() +
                        static_cast<std::ptrdiff_t>(size_t{r} * claims.get_range()[1] + c);
      cell.prefetch(1);
    }
    claim = trail_claim(slot, step, v);
    value = v;
  }
  // The rock is at rest: every remaining step would store the same value
  // into the same cell, and the last of them stands.
  void rest(uint32_t slot) { claim = trail_claim(slot, simulation_steps - 1u, value); }
};

// The sliding state of a work item's rocks, a field an array: each part of
// a step is a loop over the rocks that vectorises across them.
template <uint32_t Lanes>
struct SlidingRocks {
  float x[Lanes], y[Lanes], z[Lanes], size[Lanes];
  float vx[Lanes], vy[Lanes];
  float mx[Lanes], my[Lanes], mz[Lanes], mw[Lanes];
  uint32_t active[Lanes];

  ParticlePos pos(uint32_t l) const { return ParticlePos{sycl::float4(x[l], y[l], z[l], size[l])}; }
  ParticleSim sim(uint32_t l) const {
    ParticleSim s{};
    s.velocity = sycl::float2(vx[l], vy[l]);
    s.surface_velocity = sycl::float4(mx[l], my[l], mz[l], mw[l]);
    s.active = static_cast<uint8_t>(active[l]);
    return s;
  }
  void set(uint32_t l, const ParticlePos& p, const ParticleSim& s) {
    x[l] = p.position.x(), y[l] = p.position.y(), z[l] = p.position.z(), size[l] = p.position.w();
    vx[l] = s.velocity.x(), vy[l] = s.velocity.y();
    mx[l] = s.surface_velocity.x(), my[l] = s.surface_velocity.y();
    mz[l] = s.surface_velocity.z(), mw[l] = s.surface_velocity.w();
    active[l] = s.active;
  }
  // Lane l's position and motion become p's and s's where `take` holds.
  void keep(uint32_t l, bool take, const ParticlePos& p, const ParticleSim& s) {
    x[l] = take ? p.position.x() : x[l], y[l] = take ? p.position.y() : y[l];
    z[l] = take ? p.position.z() : z[l], size[l] = take ? p.position.w() : size[l];
    vx[l] = take ? s.velocity.x() : vx[l], vy[l] = take ? s.velocity.y() : vy[l];
    mx[l] = take ? s.surface_velocity.x() : mx[l], my[l] = take ? s.surface_velocity.y() : my[l];
    mz[l] = take ? s.surface_velocity.z() : mz[l], mw[l] = take ? s.surface_velocity.w() : mw[l];
  }
};

// What the first part of a step hands on (SlopeSample), for every lane.
template <uint32_t Lanes>
struct Slopes {
  float gx[Lanes], gy[Lanes], nx[Lanes], ny[Lanes], nz[Lanes], s[Lanes];

  SlopeSample at(uint32_t l) const {
    SlopeSample slope;
    slope.g = sycl::float2(gx[l], gy[l]);
    slope.normal = sycl::float3(nx[l], ny[l], nz[l]);
    slope.s = s[l];
    return slope;
  }
  void set(uint32_t l, const SlopeSample& slope) {
    gx[l] = slope.g.x(), gy[l] = slope.g.y();
    nx[l] = slope.normal.x(), ny[l] = slope.normal.y(), nz[l] = slope.normal.z();
    s[l] = slope.s;
  }
};

// Slides slots first .. first + lanes - 1 in lockstep, each part of a step
// over all of them before the next (kernels.hpp): one rock's steps are a
// single chain of dependent operations, and interleaving independent rocks
// lets a CPU core overlap their chains. The slope and the move are worked
// out for every lane, sliding or not, in loops without branches that
// vectorise, and kept only for the sliding lanes; the angle's library calls,
// the trail's claims and the rare careful normal go lane by lane. A rock
// drops out once it has left the world or come to rest. The accessors come
// by value: read through the kernel object, they were loaded again after the
// stores and atomics that might alias it. So does the context: GCC does not
// read a referenced field without a condition where the source reads it
// under one (the read might fault), and the branch keeps a loop scalar.
template <uint32_t Lanes, class Positions, class States, class Terrain, class Claims>
VANTOR_INLINE_CALLS void slide_slots(uint32_t first, uint32_t lanes, const Positions pos, const States sim, const Terrain terrain,
                 const GlobalContext context, const Claims trail_claims, float cell) {
  SlidingRocks<Lanes> rocks{};
  Slopes<Lanes> slopes;
  PendingTrail pending[Lanes];
  SlopeAngle angle[Lanes] = {};
  // Flags as wide as the lanes' floats, so that they vectorise together.
  uint32_t sliding[Lanes] = {}, careful[Lanes], resting[Lanes];
  uint32_t trail_row[Lanes], trail_column[Lanes];
  float trail_value[Lanes];
  uint32_t any = 0;
  for (uint32_t l = 0; l < Lanes; ++l) {
    if (l >= lanes) continue;
    rocks.set(l, pos[first + l], sim[first + l]);
    sliding[l] = rocks.active[l] != 0u;
    any |= sliding[l];
  }
  for (uint32_t step = 0; any != 0u && step < simulation_steps; ++step) {
    for (uint32_t l = 0; l < Lanes; ++l) {
      const auto trail = [&](uint32_t row, uint32_t column, float value) {
        trail_row[l] = row;
        trail_column[l] = column;
        trail_value[l] = value;
      };
      bool plain = true;
      const auto unit = [&](sycl::float3 v) { return kernel_math::plain_unit_vector(v, plain); };
      slopes.set(l, slope_under(rocks.pos(l), rocks.sim(l), context, terrain, trail, unit));
      careful[l] = plain ? 0u : 1u;
    }
    for (uint32_t l = 0; l < Lanes; ++l) {
      if (!sliding[l]) continue;
      pending[l].store(trail_claims, trail_row[l], trail_column[l], first + l, step, trail_value[l]);
      if (careful[l]) slopes.set(l, slope_under(rocks.pos(l), rocks.sim(l), context, terrain, [](uint32_t, uint32_t, float) {}));
      angle[l] = slope_angle(slopes.s[l]);
    }
    any = 0;
    for (uint32_t l = 0; l < Lanes; ++l) {
      // Every lane steps as an active rock; the sliding ones keep the step.
      // Stores without a condition and no byte-wide flag keep the loop
      // vectorisable.
      const ParticlePos p_before = rocks.pos(l);
      ParticleSim s_before = rocks.sim(l);
      s_before.active = 1;
      ParticlePos p = p_before;
      ParticleSim s = s_before;
      slide_on(p, s, context, slopes.at(l), angle[l], cell);
      const uint32_t unchanged = unchanged_by_step(p_before, s_before, p, s) ? 1u : 0u;
      const uint32_t left = s.active == 0 ? 1u : 0u;
      rocks.keep(l, sliding[l] != 0u, p, s);
      rocks.active[l] = (sliding[l] & left) != 0u ? 0u : rocks.active[l];
      resting[l] = sliding[l] & unchanged;
      sliding[l] = sliding[l] & (unchanged ^ 1u) & (left ^ 1u);
      any |= sliding[l];
    }
    for (uint32_t l = 0; l < Lanes; ++l) {
      if (resting[l]) pending[l].rest(first + l);
    }
  }
  for (uint32_t l = 0; l < Lanes; ++l) {
    if (l >= lanes) continue;
    pending[l].settle(trail_claims);
    pos[first + l] = rocks.pos(l);
    sim[first + l] = rocks.sim(l);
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
      // The grid (below 46341 cells a side) stays under 2^31 cells.
      slide_slots<Lanes>(first, lanes, pos, sim, kernel_math::NarrowCells(terrain), context, trail_claims,
                         cell);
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
                            // The grid and the warp textures stay under 2^31 cells.
                            claim_span<Lanes>(r, frames[k], a[k], b[k], w, index, end,
                                              kernel_math::NarrowCells(w1), kernel_math::NarrowCells(w2),
                                              kernel_math::NarrowCells(terrain), cell_claims, n_cells,
                                              warp_width);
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
