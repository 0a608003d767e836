// One call of the dune simulation step: the iteration loop and its kernels.
#include <sycl/sycl.hpp>

#include <cstddef>
#include <limits>
#include <type_traits>

#include "device/neighbourhood.hpp"
#include "device/unit_vector.hpp"
#include "dunes/dune_step.hpp"
#include "dunes/fast_blur.hpp"

namespace arrakis {

namespace {

struct Cell {
  std::uint32_t x, y, index;
};

inline Cell cell_of(sycl::id<2> id, std::uint32_t width) {
  const auto y = static_cast<std::uint32_t>(id[0]);
  const auto x = static_cast<std::uint32_t>(id[1]);
  return Cell{x, y, y * width + x};
}

}  // namespace

StepFields::StepFields(sycl::range<2> size, sycl::queue& queue)
    : blur_scratch(size, queue),
      smoothed_surface(size, queue),
      wind_exposure(size, queue),
      wind_dir_x(size, queue),
      wind_dir_y(size, queue) {
  queue.fill(wind_dir_x.get(), 1.0f, wind_dir_x.count());
  queue.fill(wind_dir_y.get(), 0.0f, wind_dir_y.count());
}

// Surface smoothed over roughly 50 cells for the wind: two box passes per
// axis, back in the surface's orientation. Rectangular levels work too: the
// transposed field has W lines of H samples.
void smooth_surface(sycl::queue& queue, const LaplacianLevel& level, StepFields& f) {
  const int rows = static_cast<int>(level.height());
  const int cols = static_cast<int>(level.width());
  using blur::detail::fastblur_half_pass;
  fastblur_half_pass<true, true>(queue, level.surface.get(), f.blur_scratch.get(), rows, cols, wind_blur_radius);
  fastblur_half_pass<true, false>(queue, f.blur_scratch.get(), f.smoothed_surface.get(), rows, cols, wind_blur_radius);
  fastblur_half_pass<true, true>(queue, f.smoothed_surface.get(), f.blur_scratch.get(), cols, rows, wind_blur_radius);
  fastblur_half_pass<true, false>(queue, f.blur_scratch.get(), f.smoothed_surface.get(), cols, rows, wind_blur_radius);
}

// The constant wind (1, 0) turned away from the uphill direction of the
// smoothed surface. All directions are written before any shelter walk reads
// them, so every walk sees this iteration's field whatever the item order.
void compute_wind_directions(sycl::queue& queue, const LaplacianLevel& level, StepFields& f,
                             const StepScalars& scalars) {
  const float* smoothed = f.smoothed_surface.get();
  float* dir_x = f.wind_dir_x.get();
  float* dir_y = f.wind_dir_y.get();
  const std::uint32_t width = level.width();
  const std::uint32_t height = level.height();
  // 1/32 turns the Scharr sum into a slope per cell, k into a true slope.
  const float deflection_scale = 0.03125f * scalars.inverse_unit_rise;
  queue.parallel_for(level.size, [=](sycl::id<2> id) {
    const Cell cell = cell_of(id, width);
    const kernel_math::Neighbourhood n = kernel_math::neighbourhood_at(smoothed, cell.y, cell.x, height, width);
    const sycl::float2 g = kernel_math::scharr_sums<kernel_math::ScharrCorners::left_to_right>(n);
    sycl::float2 v = deflection_scale * g;
    const float quarter_length = 0.25f * sycl::length(v);
    // Limits the deflection to length 6. Steep slopes under a tiny unit rise
    // give a deflection too long to square (or infinite): its direction, at
    // length 6, rather than 0 or NaN.
    if (quarter_length > 1.5f)
      v = quarter_length < std::numeric_limits<float>::infinity() ? v * 1.5f / quarter_length
                                                                  : 6.0f * kernel_math::unit_vector(v);
    const sycl::float2 d = kernel_math::unit_vector(sycl::float2(1.0f, 0.0f) - v);
    dir_x[cell.index] = d.x();
    dir_y[cell.index] = d.y();
  });
}

// Exposure from the steepest rise met walking 16 steps upwind: 1 up to a
// true slope of 0.1, 0 from 0.27 on, linear between. The walk is unrolled and
// free of branches and calls, so a row's walks run side by side in vector
// lanes rather than one long chain of dependent loads after another.
void compute_wind_exposure(sycl::queue& queue, const LaplacianLevel& level, StepFields& f,
                           const StepScalars& scalars) {
  const float* surface = level.surface.get();
  const float* dir_x = f.wind_dir_x.get();
  const float* dir_y = f.wind_dir_y.get();
  float* exposure = f.wind_exposure.get();
  const GridSize size = grid_size(level.width(), level.height());
  const auto width = static_cast<std::int32_t>(level.width());
  const float g = scalars.unit_rise;
  const float exposed_rise = 0.1f * g;
  const float sheltered_rise = 0.27f * g;
  const float ramp = (0.27f - 0.1f) * g;
  queue.parallel_for(level.size, [=](sycl::id<2> id) {
    const auto y = static_cast<std::int32_t>(id[0]);
    const auto x = static_cast<std::int32_t>(id[1]);
    const std::int32_t start = y * width + x;
    const float h0 = surface[start];
    sycl::float2 p(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
    std::int32_t c = start;
    float rise = 0.0f;
#pragma GCC unroll 16
    for (int s = 1; s <= shelter_walk_steps; ++s) {
      // The directions are unit vectors (or NaN): short steps.
      p = wrap_move_short(p, -sycl::float2(dir_x[c], dir_y[c]), size);
      c = wrapped_cell_offset(p, width);
      rise = kernel_math::larger(rise, (surface[c] - h0) / static_cast<float>(s));
    }
    const float t = kernel_math::larger(kernel_math::smaller(rise, sheltered_rise), exposed_rise);
    exposure[start] = 1.0f - (t - exposed_rise) / ramp;
  });
}

// A work-item lifts the grains of a few neighbouring cells of a row: their
// walks are chains of dependent loads, and taking them hop by hop side by
// side lets the processor overlap them. The deposits follow in cell order,
// the order one thread gives the atomics.
constexpr std::uint32_t grains_per_item = 4;

void lift(sycl::queue& queue, const LaplacianLevel& level, StepFields& f, const StepScalars& scalars,
          std::uint32_t iteration) {
  const float* sand = level.sand.get();
  float* delta = level.sand_delta.get();
  const float* exposure = f.wind_exposure.get();
  const float* dir_x = f.wind_dir_x.get();
  const float* dir_y = f.wind_dir_y.get();
  const GridSize size = grid_size(level.width(), level.height());
  const std::uint32_t width = level.width();
  const float full_lift = 0.5f * scalars.unit_rise;
  const sycl::range<2> items(level.size[0], (level.size[1] + grains_per_item - 1) / grains_per_item);
  queue.parallel_for(items, [=](sycl::id<2> id) {
    const auto y = static_cast<std::uint32_t>(id[0]);
    const auto first = static_cast<std::uint32_t>(id[1]) * grains_per_item;
    float amount[grains_per_item];
    Grain grains[grains_per_item];
    bool any = false;
#pragma GCC unroll 4
    for (std::uint32_t k = 0; k < grains_per_item; ++k) {
      const std::uint32_t x = first + k;
      const std::uint32_t c = y * width + x;
      // Bare or sheltered cells would only add zeros: no grain.
      amount[k] = x < width ? kernel_math::smaller(sand[c], kernel_math::positive_part(full_lift * exposure[c])) : 0.0f;
      if (amount[k] != 0.0f) grains[k] = Grain(x, y, size.cells, iteration);
      grains[k].active = amount[k] != 0.0f;
      any = any || grains[k].active;
    }
    for (int hop = 0; hop < saltation_hops && any; ++hop) {
      any = false;
#pragma GCC unroll 4
      for (std::uint32_t k = 0; k < grains_per_item; ++k)
        if (grains[k].active) {
          grains[k].hop(exposure, dir_x, dir_y, size);
          any = any || grains[k].active;
        }
    }
#pragma GCC unroll 4
    for (std::uint32_t k = 0; k < grains_per_item; ++k)
      if (amount[k] != 0.0f) deposit(first + k, y, delta, size.cells, grains[k].p, amount[k]);
  });
}

// Commits sand_delta: afterwards surface = bedrock + sand and sand_delta = 0.
void apply(sycl::queue& queue, const LaplacianLevel& level) {
  float* surface = level.surface.get();
  float* sand = level.sand.get();
  float* delta = level.sand_delta.get();
  const float* bedrock = level.bedrock.get();
  const std::uint32_t width = level.width();
  queue.parallel_for(level.size, [=](sycl::id<2> id) {
    // A pointer-sized index steps by one along a row, so the row runs in
    // vector lanes.
    const std::size_t c = id[0] * width + id[1];
    const float moved = sand[c] + delta[c];
    sand[c] = moved;
    surface[c] = bedrock[c] + moved;
    delta[c] = 0.0f;
  });
}

namespace {

// A cell for the avalanche passes, its index pointer-sized (see
// detail::avalanche_outflow_of_cell).
struct SweepCell {
  std::uint32_t x, y;
  std::size_t index;
};

// Runs per_cell(std::bool_constant<at_border>, cell) on every cell of the
// level: the interior cells in one launch whose items need no bounds checks
// (so a row's items can run in vector lanes), the border cells in another.
template <class PerCell>
void for_interior_and_border(sycl::queue& queue, const LaplacianLevel& level, PerCell per_cell) {
  const std::uint32_t width = level.width();
  kernel_math::for_interior_and_border(queue, level.size, [&](sycl::handler&) {
    return [=](std::size_t y, std::size_t x, auto interior) {
      per_cell(std::bool_constant<!decltype(interior)::value>{},
               SweepCell{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), y * width + x});
    };
  });
}

}  // namespace

template <bool halve>
void avalanche_sweep(sycl::queue& queue, const LaplacianLevel& level, float threshold) {
  const float* surface = level.surface.get();
  const float* sand = level.sand.get();
  float* delta = level.sand_delta.get();
  float* out = level.spare_a.get();
  float* total = level.spare_b.get();
  const std::uint32_t width = level.width();
  const std::uint32_t height = level.height();
  for_interior_and_border(queue, level, [=](auto at_border, const SweepCell& cell) {
    const Outflow o = detail::avalanche_outflow_of_cell<decltype(at_border)::value>(
        cell.x, cell.y, cell.index, surface, width, height, surface[cell.index], threshold, halve,
        sand[cell.index]);
    out[cell.index] = o.out;
    total[cell.index] = o.total;
  });
  for_interior_and_border(queue, level, [=](auto at_border, const SweepCell& cell) {
    delta[cell.index] = detail::avalanche_inflow_of_cell<decltype(at_border)::value>(
        cell.x, cell.y, cell.index, surface, out, total, width, height, threshold);
  });
}

// About one streamline per 256 cells, W/16 steps downwind from a random
// start, weighted 0 -> 0.7 -> 0 along its length.
void draw_wind_trails(sycl::queue& queue, const LaplacianLevel& level, const StepFields& f) {
  float* trails = level.wind_trails.get();
  const float* dir_x = f.wind_dir_x.get();
  const float* dir_y = f.wind_dir_y.get();
  const GridSize size = grid_size(level.width(), level.height());
  const std::uint64_t items = (std::uint64_t{size.cells.x()} * size.cells.y()) / 256u;
  if (items == 0) return;
  const std::uint32_t steps = size.cells.x() >> 4;
  const float half = 0.5f * static_cast<float>(steps);
  const float scale = 0.7f * (2.0f / static_cast<float>(steps));
  queue.parallel_for(sycl::range<1>(items), [=](sycl::id<1> id) {
    HashRandom random(static_cast<std::uint32_t>(id[0]));
    const float u1 = random.next_float();
    const float u2 = random.next_float();
    // u = 1.0 puts the start on the far edge; cell_index keeps it inside.
    sycl::float2 p(u1 * size.extent.x(), u2 * size.extent.y());
    std::uint32_t c = cell_index(p, size);
    for (std::uint32_t k = 0; k < steps; ++k) {
      p = wrap_move(p, sycl::float2(dir_x[c], dir_y[c]), size);
      c = wrapped_cell_index(p, size);
      const float w = (half - sycl::fabs(half - static_cast<float>(k))) * scale;
      atomic_add_bilinear(trails, size.cells, p, w);
    }
  });
}

template void avalanche_sweep<false>(sycl::queue&, const LaplacianLevel&, float);
template void avalanche_sweep<true>(sycl::queue&, const LaplacianLevel&, float);

void Arrakis::simulation(float steps, LaplacianLevel& level) {
  const StepScalars scalars = step_scalars(parameters, level.width());
  StepFields fields(level.size, queue);

  const int iterations = iteration_count(steps);
  const double cells = static_cast<double>(level.size[0]) * static_cast<double>(level.size[1]);
  for (int i = 0; i < iterations; ++i) {
    smooth_surface(queue, level, fields);
    compute_wind_directions(queue, level, fields, scalars);
    compute_wind_exposure(queue, level, fields, scalars);
    lift(queue, level, fields, scalars, static_cast<std::uint32_t>(i));
    apply(queue, level);
    for (int sweep = 0; sweep < avalanche_sweeps - smoothing_sweeps; ++sweep) {
      avalanche_sweep<false>(queue, level, scalars.talus_threshold);
      apply(queue, level);
    }
    for (int sweep = 0; sweep < smoothing_sweeps; ++sweep) {
      avalanche_sweep<true>(queue, level, 0.0f);
      apply(queue, level);
    }
    add(cells);
    if (cancelled) return;
  }
  // A fill kernel rather than memset: on a CPU device the trails are the
  // host's own array, which pocl's memset (clEnqueueMemFillINTEL) cannot
  // take though its kernels can.
  queue.fill(level.wind_trails.get(), 0.0f, level.wind_trails.count()).wait();
  draw_wind_trails(queue, level, fields);
}

}  // namespace arrakis
