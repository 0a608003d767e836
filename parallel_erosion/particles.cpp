// The particles of one erosion iteration: spawning, the walk and the flow
// rendering that turns the walked paths into height changes.
#include <sycl/sycl.hpp>

#include "device/build_variant.hpp"
#include "device/hash_random.hpp"
#include "device/sycl_toolchain.hpp"
#include "device/unit_vector.hpp"
#include "parallel_erosion/parallel_erosion.hpp"

namespace parallel_erosion {

namespace {

// Work-group size of the particle kernels; each item stages its particle in
// local memory for the whole kernel.
constexpr std::size_t particles_per_group = 4;

sycl::nd_range<1> particle_launch(std::size_t count) {
  const std::size_t global = (count + particles_per_group - 1) / particles_per_group * particles_per_group;
  return sycl::nd_range<1>(sycl::range<1>(global), sycl::range<1>(particles_per_group));
}

// What a particle carries from pass to pass: every field but the three path
// arrays, which a pass fills before it reads them.
inline void copy_carried(Particle& to, const Particle& from) {
  to.position = from.position;
  to.id = from.id;
  to.steps = from.steps;
  to.total_steps = from.total_steps;
  to.pits = from.pits;
  to.settled = from.settled;
  to.stopped = from.stopped;
  to.surface = from.surface;
  to.prior_surface = from.prior_surface;
  to.sediment = from.sediment;
  to.lowered = from.lowered;
  to.direction_index = from.direction_index;
}

// The body of every particle kernel: the item's listed particle is staged in
// local memory, `step(particle, index, g)` works on it, and it is stored back.
// Items of the padded launch beyond the list do nothing. With carried_only,
// for a step that walks and renders, only the carried fields move between
// the record and the stage: the path arrays are the pass's own scratch, and
// copying them would move the record's four cache lines instead of one or
// two, from whichever thread last walked the particle.
template <bool carried_only = false, typename Records, typename Current, typename Staged, typename Step>
inline void on_staged_particle(const sycl::nd_item<1>& item, std::size_t listed,
                               const ListLayout& layout, const Records& records,
                               const Current& current, const Staged& staged, Step&& step) {
  const std::size_t g = item.get_global_id(0);
  if (g >= listed) return;
  const uint32_t index = current[layout.entry(g)];
  Particle& particle = staged[item.get_local_id(0)];
  if constexpr (carried_only) {
    copy_carried(particle, records[index]);
  } else {
    particle = records[index];
  }
  step(particle, index, g);
  if constexpr (carried_only) {
    copy_carried(records[index], particle);
  } else {
    records[index] = particle;
  }
}

// Where a pass puts the particles that walk on: the front of the stretch of
// the next list of the band they stopped in.
template <typename ListAccessor, typename CounterAccessor>
struct Onward {
  ListAccessor next;
  CounterAccessor counters;
  ListSegments segments;

  void keep(uint32_t index, sycl::float2 position) const {
    const int row = clamped_index(position.y(), static_cast<int>(segments.rows));
    const uint32_t s = segments.segment_of_row(static_cast<uint32_t>(row));
    const uint32_t place =
        ParallelErosion::add_atomic(counters, sycl::id<1>(segments.counter(s)), 1u);
    next[segments.first(s) + place] = index;
  }
};

// The cell of a point; clamped so a stray point can never index outside.
sycl::id<2> cell_of(sycl::float2 p, int rows, int cols) {
  return sycl::id<2>(clamped_index(p.y(), rows), clamped_index(p.x(), cols));
}

void reset_particle(Particle& particle, sycl::float2 position, uint32_t spawn_number) {
  particle.position = position;
  particle.id = static_cast<int32_t>(spawn_number);
  particle.direction_index = static_cast<int32_t>(spawn_number & 31u);
  particle.surface = unset_surface;
  particle.steps = 0;
  particle.total_steps = 0;
  particle.pits = 0;
  particle.settled = false;
  particle.stopped = false;
  particle.prior_surface = 0.0f;
  particle.sediment = 0.0f;
  particle.lowered = 0.0f;
}

// What the flow rendering reads besides the particle and the accumulators.
struct RenderConstants {
  float k;        // cell size in height units
  float inverse;  // 1 / k
  Parameters record;
  Context state;
};

RenderConstants render_constants(const Parameters& parameters, const Context& context,
                                 sycl::range<2> size) {
  const float k = cell_size(parameters.horizontal_size, parameters.vertical_scale, size[1]);
  return RenderConstants{k, 1.0f / k, parameters, context};
}

// One pass of the walk for the particle staged in P; walk_on() lists it for
// the next pass.
template <typename HeightAccessor, typename TableAccessor, typename WalkOn>
void walk(Particle& P, const HeightAccessor& map, const TableAccessor& table, WalkOn&& walk_on) {
  P.steps = 0;

  const auto range = map.get_range();
  const int rows = static_cast<int>(range[0]);
  const int cols = static_cast<int>(range[1]);
  const float rows_f = static_cast<float>(rows);
  const float cols_f = static_cast<float>(cols);
  // The band keeps the bilinear footprint inside the map.
  auto inside = [=](sycl::float2 q) {
    return q.x() >= 0.5f && q.y() >= 0.5f && q.x() < cols_f - 1.5f && q.y() < rows_f - 1.5f;
  };

  if (!inside(P.position)) {
    P.stopped = true;
    return;
  }
  sycl::float2 gradient;
  float h = sample(map, P.position, gradient);

  P.stopped = false;
  sycl::float2 d(0.0f, 0.0f);
  bool halt = false;
  const float slope = sycl::length(gradient);
  if (slope > 0.0f) {
    d = -gradient / slope;
  } else {
    P.stopped = true;
    halt = true;
  }
  if (!(P.surface > -999999.0f)) P.surface = h;
  P.prior_surface = h;

  int i = 0;
  bool uphill = false;
  bool left = false;
  sycl::float2 p = P.position;
  sycl::float2 last = p;
  while (!halt) {
    P.path[i] = p;
    P.heights[i] = h;
    P.deltas[i] = 0.0f;
    last = p;
    const sycl::float2 q = p + d;
    if (!inside(q)) {
      P.stopped = true;
      left = true;
      halt = true;
    } else {
      sycl::float2 next_gradient;
      const float h2 = sample(map, q, next_gradient);
      P.stopped = false;
      P.direction_index = (P.direction_index + 1) & 31;
      const float next_slope = sycl::length(next_gradient);
      if (next_slope > 0.0f) {
        // Inertia holds a particle that has just climbed on its course.
        const float inertia = uphill ? 15.0f : 0.5f;
        const sycl::float2 jitter = table[P.direction_index];
        d = kernel_math::unit_vector(inertia * d + 0.25f * jitter - next_gradient / next_slope);
      } else {
        d = sycl::float2(0.0f, 0.0f);
        halt = true;
      }
      if (!(h2 >= h)) {  // NaN counts as downhill
        uphill = false;
      } else {
        P.heights[i] = h2;
        P.deltas[i] = h2 - h;
        const int32_t pits = P.pits;
        P.pits = pits + 1;
        if (pits >= 4 || P.total_steps + i <= 2) {
          P.settled = true;
          halt = true;
        }
        uphill = true;
      }
      h = h2;
    }
    p = q;
    ++i;
    if (i == max_path_points - 1) halt = true;
  }

  int n = i;
  if (uphill) {
    P.settled = true;
    P.position = last;
  } else if (!P.settled && !left) {
    P.path[n] = p;
    P.heights[n] = h;
    P.deltas[n] = 0.0f;
    P.position = p;
    ++n;
  } else {
    P.position = last;
  }
  P.steps = n;
  P.total_steps += n;
  if (P.settled) {
    P.stopped = true;
  } else if (!P.stopped) {
    walk_on();
  }
}

// Adds a visit to the flow map for every point the particle staged in P
// recorded in its last pass, after the walk, so that its steps do not wait
// behind atomics; visits of different particles interleave in any order
// anyway. The cells' lines are requested first, so the atomics find them at
// hand.
template <typename VisitAccessor>
void add_visits(const Particle& P, const VisitAccessor& visits) {
  const int rows = static_cast<int>(visits.get_range()[0]);
  const int cols = static_cast<int>(visits.get_range()[1]);
  const int n = P.steps;
  for (int j = 0; j < n; ++j) toolchain::prefetch_for_update(&visits[cell_of(P.path[j], rows, cols)]);
  for (int j = 0; j < n; ++j) ParallelErosion::add_atomic(visits, cell_of(P.path[j], rows, cols), 1.0f);
}

// The flow rendering of the path that the particle staged in P walked as
// entry g of the pass's list; with count_visits, each point also counts as a
// visit of its cell, for the apply to add to the flow map.
template <bool count_visits, typename ChangeAccessor, typename TouchedAccessor>
void render_path(Particle& P, std::size_t g, const ChangeAccessor& changes, const TouchedAccessor& touched,
                 const RenderConstants& constants) {
  const float k = constants.k;
  const float inverse = constants.inverse;
  const Parameters& record = constants.record;
  const Context& state = constants.state;
  const int n = sycl::max(sycl::min(P.steps, max_path_points), 0);
  const std::size_t first_slot = g * max_path_points;
  const sycl::uint2 none(no_cell, 0u);
  for (int j = n; j < max_path_points; ++j) touched[first_slot + j] = none;
  if (n == 0) return;  // stood outside the band: nothing to render
  const int rows = static_cast<int>(changes.get_range()[0]);
  const int cols = static_cast<int>(changes.get_range()[1]);
  const int last = n - 1;
  const float* hp = P.heights;
  // The accumulators are updated point by point below; requesting every
  // point's cell now overlaps their misses with the first points' arithmetic.
  for (int j = 0; j < n; ++j) toolchain::prefetch_for_update(&changes[cell_of(P.path[j], rows, cols)]);
  for (int j = 0; j < n; ++j) {
    const int jm1 = sycl::max(j - 1, 0);
    const int jm2 = sycl::max(j - 2, 0);
    const int jp1 = sycl::min(j + 1, last);
    const int jp2 = sycl::min(j + 2, last);
    const float s = (hp[jm1] - hp[jp1]) * (0.5f * inverse);
    const float s0 = sycl::fmax(s, 0.0f);
    const float q = record.slope_factor * s0 < state.limit_slope ? 1.0f : 0.5f / (4.0f * s0 + 1.0f);
    const float a3 = (hp[jm1] + hp[j] + hp[jp1]) * 0.33333334f;
    const float a5 = (hp[jm2] + hp[jm1] + hp[j] + hp[jp1] + hp[jp2]) * 0.2f;
    const float fill = sycl::fmax(sycl::fmax(a3 - hp[j], a5 - hp[j]), 0.0f);
    float r = fill * q;
    const float smoothed = (a3 < hp[j] && a5 < hp[j]) ? a5 : a3;
    const float target = sycl::fmin(smoothed, hp[j]);
    const float base = hp[last] * 0.05f + hp[jp2] * 0.95f;
    const float t = state.level_strength * (1.0f - record.strength_blend) * (target - base) +
                    record.strength_blend * record.strength * k * 0.15f;
    const float S = P.sediment;
    if (S > t + fill) {
      if (state.band_slope * 0.8f < s && s < state.band_slope * 1.25f) {
        r = r + sycl::fmin(t, S * record.band_rate * 0.25f);
      }
      if (s < state.low_slope) {
        const float m = s0 < state.low_slope * 0.1f ? 100.0f : 1.0f;
        r = r + sycl::fmin(t, S * record.low_slope_rate * 0.15f * m);
      }
    }
    const float u = target - t;
    const float dep = sycl::fmin(S, sycl::fmin(r, (P.surface - u) * 0.9f));
    const float e = sycl::fmin(0.0f, (P.prior_surface - (u + dep)) * 0.95f);
    P.prior_surface = P.surface;
    P.lowered = P.lowered - e;
    P.surface = u + dep + e;
    const float c = P.surface - hp[j];
    // Erosion picks sediment up one to one; deposition spends 1.05 per unit.
    P.sediment = sycl::fmax(S - (c < 0.0f ? c : c * 1.05f), 0.0f);

    const bool end_point = j == 0 || j == last;
    const int32_t weight = (end_point || P.settled) ? 1 : 2;
    const float share = P.settled ? 0.0f : (end_point ? 0.5f : 2.0f);
    float v = c * share;
    if (P.deltas[j] > 0.0f) v = sycl::fmax(v, P.deltas[j]);
    const sycl::id<2> cell = cell_of(P.path[j], rows, cols);
    // Weights are positive, so exactly one point sees a cell's count at 0.
    CellPass& accumulated = changes[cell];
    const bool first = add_change(accumulated.change, {to_fixed_point(v), weight}).count == 0;
    // The compare-exchange above has just taken the line: this add stays local.
    if constexpr (count_visits) kernel_math::count_one<sycl::memory_scope::system>(accumulated.visits);
    touched[first_slot + j] =
        first ? sycl::uint2(static_cast<uint32_t>(cell[0]), static_cast<uint32_t>(cell[1])) : none;
  }
}

// Applies the averaged changes of the cells listed in touched_cells (the
// first of them per cell, as render_path writes them), and the visits counted
// with them when the flow map is given, and clears their accumulators. Every
// other cell has a zero count, sum and visit count and would not change.
void apply_changes(sycl::queue& queue, std::size_t listed, FloatBuffer& height, ChangeBuffer& changes,
                   FloatBuffer& eroded, FloatBuffer& sediment, FloatBuffer* flow_map,
                   TouchedCellBuffer& touched_cells) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor map{height, h, sycl::read_write};
    sycl::accessor change{changes, h, sycl::read_write};
    sycl::accessor deposited{sediment, h, sycl::read_write};
    sycl::accessor removed{eroded, h, sycl::read_write};
    sycl::accessor touched{touched_cells, h, sycl::read_only};
    auto apply = [=](sycl::id<1> slot, auto add_visits) {
      const sycl::uint2 entry = touched[slot];
      if (entry[0] == no_cell) return;
      const sycl::id<2> cell(entry[0], entry[1]);
      const CellPass accumulated = change[cell];
      const CellChange c = unpacked_change(accumulated.change);
      const int32_t n = c.count;
      if (n > 0) {
        const float a = static_cast<float>(c.sum) * 0x1p-23f / static_cast<float>(n);
        map[cell] = map[cell] + a;
        deposited[cell] = sycl::fmax(0.0f, deposited[cell] + (a > 0.0f ? a : 0.95f * a));
        removed[cell] = removed[cell] - sycl::fmin(a, 0.0f);
      }
      add_visits(cell, accumulated.visits);
      change[cell] = CellPass{};
    };
    // A row holds the slots of one work-group of the rendering launch. CPU
    // threads split rows as they split those groups, so a thread mostly
    // applies the cells its own particles touched, still in its cache.
    constexpr std::size_t row_slots = particles_per_group * max_path_points;
    const std::size_t slots = listed * max_path_points;
    const sycl::range<2> rows(particle_launch(listed).get_group_range()[0], row_slots);
    auto on_slot = [=](sycl::id<2> at, auto add_visits) {
      const std::size_t slot = at[0] * row_slots + at[1];
      if (slot < slots) apply(sycl::id<1>(slot), add_visits);
    };
    if (flow_map != nullptr) {
      sycl::accessor flow{*flow_map, h, sycl::read_write};
      // A listed cell got at least one point, and each point a visit.
      h.parallel_for(rows, [=](sycl::id<2> at) {
        on_slot(at, [&](sycl::id<2> cell, uint32_t visits) {
          flow[cell] = kernel_math::after_unit_adds(flow[cell], visits);
        });
      });
    } else {
      h.parallel_for(rows, [=](sycl::id<2> at) { on_slot(at, [](sycl::id<2>, uint32_t) {}); });
    }
  });
}

}  // namespace

ListLayout collect_list(sycl::buffer<uint32_t, 1>& counters, const ListSegments& written) {
  ListLayout layout;
  layout.segments = written.segments;
  sycl::host_accessor c{counters, sycl::read_write};
  uint32_t total = 0;
  for (uint32_t s = 0; s < written.segments; ++s) {
    layout.first_item[s] = total;
    layout.first_entry[s] = written.first(s);
    uint32_t& filled = c[written.counter(s)];
    total += filled;
    filled = 0;
  }
  layout.first_item[written.segments] = total;
  return layout;
}

ListLayout ParallelErosion::spawn(sycl::buffer<Particle, 1>& particles,
                                  sycl::buffer<uint32_t, 1>& current_list,
                                  sycl::buffer<uint32_t, 1>& band_counts, LaplacianLevel& level,
                                  int32_t particles_per_iteration, uint32_t first_spawn_number) {
  if (context.use_seed_probability) {
    return spawn_by_band<true>(particles, current_list, band_counts, level,
                               particles_per_iteration, first_spawn_number);
  }
  return spawn_by_band<false>(particles, current_list, band_counts, level, particles_per_iteration,
                              first_spawn_number);
}

template <bool seeded>
ListLayout ParallelErosion::spawn_by_band(sycl::buffer<Particle, 1>& particles,
                                          sycl::buffer<uint32_t, 1>& current_list,
                                          sycl::buffer<uint32_t, 1>& band_counts,
                                          LaplacianLevel& level, int32_t particles_per_iteration,
                                          uint32_t first_spawn_number) {
  const uint32_t seed = parameters.seed;
  const int32_t row_count = static_cast<int32_t>(level.size[0]);
  const float cols = static_cast<float>(static_cast<int32_t>(level.size[1]));
  const float rows = static_cast<float>(row_count);
  const SpawnBands plan = SpawnBands::of(static_cast<uint32_t>(particles_per_iteration), level.size[0]);

  // Where spawn number k starts, or false when the seed probability turns it down.
  auto place = [=](uint32_t k, sycl::float2& p, const auto& probability) {
    HashRandom random(seed * spawn_position_multiplier + k);
    const float u = random.next_float();
    const float v = random.next_float();
    p = sycl::float2(u * cols, v * rows);
    if constexpr (!seeded) {
      return true;
    } else {
      // A draw of exactly 1.0 puts the point on the far edge; read the last
      // row or column there instead of one past the map.
      const auto range = probability.get_range();
      const std::size_t row = sycl::min(static_cast<std::size_t>(p.y()), range[0] - 1);
      const std::size_t column = sycl::min(static_cast<std::size_t>(p.x()), range[1] - 1);
      const float chance = probability[sycl::id<2>(row, column)];
      HashRandom acceptance(seed * spawn_acceptance_multiplier + k);
      return map_value_accepts(chance, acceptance.next_float());
    }
  };
  auto band_of = [=](sycl::float2 p) {
    const uint32_t row = static_cast<uint32_t>(sycl::min(static_cast<int32_t>(p.y()), row_count - 1));
    return row * plan.bands / static_cast<uint32_t>(row_count);
  };

  // A chunk is a work-group of its own: a plain range of so few items would
  // be too small to be spread over the threads of a processor.
  const sycl::nd_range<1> chunk_launch(sycl::range<1>(plan.chunks), sycl::range<1>(1));

  // Each chunk of spawn numbers counts its particles per band ...
  queue.submit([&](sycl::handler& h) {
    sycl::accessor counts{band_counts, h, sycl::write_only, sycl::no_init};
    sycl::accessor probability{level.seed_probability, h, sycl::read_only};
    h.parallel_for(chunk_launch, [=](sycl::nd_item<1> item) {
      const sycl::id<1> c = item.get_global_id();
      uint32_t in_band[max_list_segments] = {};
      const uint32_t end = plan.chunk_end(c[0]);
      for (uint32_t i = plan.chunk_begin(c[0]); i < end; ++i) {
        sycl::float2 p;
        if (place(first_spawn_number + i, p, probability)) ++in_band[band_of(p)];
      }
      for (uint32_t b = 0; b < plan.bands; ++b) counts[plan.counter(b, c[0])] = in_band[b];
    });
  });
  // ... the counts become first slots, band after band and chunk after chunk
  // within a band, with the total after them ...
  queue.submit([&](sycl::handler& h) {
    sycl::accessor counts{band_counts, h, sycl::read_write};
    h.single_task([=] {
      uint32_t total = 0;
      for (std::size_t b = 0; b < plan.bands; ++b) {
        for (std::size_t c = 0; c < plan.chunks; ++c) {
          uint32_t& count = counts[plan.counter(b, c)];
          const uint32_t n = count;
          count = total;
          total += n;
        }
      }
      counts[plan.counters()] = total;
    });
  });
  // ... and each chunk lists its particles from there, in spawn order.
  queue.submit([&](sycl::handler& h) {
    sycl::accessor out{particles, h, sycl::write_only};
    sycl::accessor list{current_list, h, sycl::write_only};
    sycl::accessor counts{band_counts, h, sycl::read_only};
    sycl::accessor probability{level.seed_probability, h, sycl::read_only};
    h.parallel_for(chunk_launch, [=](sycl::nd_item<1> item) {
      const sycl::id<1> c = item.get_global_id();
      uint32_t slot[max_list_segments];
      for (uint32_t b = 0; b < plan.bands; ++b) slot[b] = counts[plan.counter(b, c[0])];
      const uint32_t end = plan.chunk_end(c[0]);
      for (uint32_t i = plan.chunk_begin(c[0]); i < end; ++i) {
        const uint32_t k = first_spawn_number + i;
        sycl::float2 p;
        if (!place(k, p, probability)) continue;
        const uint32_t s = slot[band_of(p)]++;
        reset_particle(out[s], p, k);
        list[s] = s;
      }
    });
  });
  if constexpr (!seeded) return ListLayout::contiguous(static_cast<uint32_t>(particles_per_iteration));
  sycl::host_accessor counts{band_counts, sycl::read_only};
  return ListLayout::contiguous(counts[plan.counters()]);
}

ListSegments ParallelErosion::flow(sycl::buffer<Particle, 1>& particles,
                                   sycl::buffer<uint32_t, 1>& current_list,
                                   sycl::buffer<uint32_t, 1>& next_list, sycl::buffer<uint32_t, 1>& counter,
                                   sycl::range<1> count, FloatBuffer& height, FloatBuffer& flow_map,
                                   const ListLayout& layout) {
  const std::size_t listed = count[0];
  const ListSegments segments = ListSegments::of(static_cast<uint32_t>(listed), counter.get_range()[0],
                                                 next_list.get_range()[0], height.get_range()[0]);
  if (listed == 0) return segments;
  queue.submit([&](sycl::handler& h) {
    sycl::accessor records{particles, h, sycl::read_write};
    sycl::accessor current{current_list, h, sycl::read_only};
    sycl::accessor next{next_list, h, sycl::write_only};
    sycl::accessor walking_on{counter, h, sycl::read_write};
    sycl::accessor map{height, h, sycl::read_only};
    sycl::accessor visits{flow_map, h, sycl::read_write};
    sycl::accessor table{directions, h, sycl::read_only};
    sycl::local_accessor<Particle, 1> staged{sycl::range<1>(particles_per_group), h};
    h.parallel_for(particle_launch(listed), [=](sycl::nd_item<1> item) {
      const Onward<decltype(next), decltype(walking_on)> onward{next, walking_on, segments};
      on_staged_particle(item, listed, layout, records, current, staged,
                         [&](Particle& P, uint32_t index, std::size_t) {
                           walk(P, map, table, [&] { onward.keep(index, P.position); });
                           add_visits(P, visits);
                         });
    });
  });
  return segments;
}

void ParallelErosion::render_flow(sycl::buffer<Particle, 1>& particles,
                                  sycl::buffer<uint32_t, 1>& current_list, sycl::range<1> count,
                                  FloatBuffer& height, ChangeBuffer& changes, FloatBuffer& eroded,
                                  FloatBuffer& sediment, TouchedCellBuffer& touched_cells,
                                  const ListLayout& layout) {
  const std::size_t listed = count[0];
  // Nothing listed leaves the accumulators empty: no cell to apply.
  if (listed == 0) return;
  const RenderConstants constants = render_constants(parameters, context, height.get_range());
  queue.submit([&](sycl::handler& h) {
    sycl::accessor records{particles, h, sycl::read_write};
    sycl::accessor change{changes, h, sycl::read_write};
    sycl::accessor current{current_list, h, sycl::read_only};
    sycl::accessor touched{touched_cells, h, sycl::write_only};
    sycl::local_accessor<Particle, 1> staged{sycl::range<1>(particles_per_group), h};
    h.parallel_for(particle_launch(listed), [=](sycl::nd_item<1> item) {
      on_staged_particle(item, listed, layout, records, current, staged,
                         [&](Particle& P, uint32_t, std::size_t g) {
                           render_path<false>(P, g, change, touched, constants);
                         });
    });
  });
  apply_changes(queue, listed, height, changes, eroded, sediment, nullptr, touched_cells);
}

ListSegments ParallelErosion::walk_and_render(sycl::buffer<Particle, 1>& particles,
                                              sycl::buffer<uint32_t, 1>& current_list,
                                              sycl::buffer<uint32_t, 1>& next_list,
                                              sycl::buffer<uint32_t, 1>& counter, sycl::range<1> count,
                                              LaplacianLevel& level, TouchedCellBuffer& touched_cells,
                                              const ListLayout& layout) {
  const std::size_t listed = count[0];
  const ListSegments segments = ListSegments::of(static_cast<uint32_t>(listed), counter.get_range()[0],
                                                 next_list.get_range()[0], level.heights.get_range()[0]);
  if (listed == 0) return segments;
  const RenderConstants constants =
      render_constants(parameters, context, level.heights.get_range());
  queue.submit([&](sycl::handler& h) {
    sycl::accessor records{particles, h, sycl::read_write};
    sycl::accessor current{current_list, h, sycl::read_only};
    sycl::accessor next{next_list, h, sycl::write_only};
    sycl::accessor walking_on{counter, h, sycl::read_write};
    sycl::accessor map{level.heights, h, sycl::read_only};
    sycl::accessor table{directions, h, sycl::read_only};
    sycl::accessor change{level.changes, h, sycl::read_write};
    sycl::accessor touched{touched_cells, h, sycl::write_only};
    sycl::local_accessor<Particle, 1> staged{sycl::range<1>(particles_per_group), h};
    h.parallel_for(particle_launch(listed), [=](sycl::nd_item<1> item) {
      const Onward<decltype(next), decltype(walking_on)> onward{next, walking_on, segments};
      on_staged_particle<true>(item, listed, layout, records, current, staged,
                               [&](Particle& P, uint32_t index, std::size_t g) {
                                 walk(P, map, table, [&] { onward.keep(index, P.position); });
                                 render_path<true>(P, g, change, touched, constants);
                               });
    });
  });
  apply_changes(queue, listed, level.heights, level.changes, level.eroded, level.sediment, &level.flow_map,
                touched_cells);
  return segments;
}

}  // namespace parallel_erosion
