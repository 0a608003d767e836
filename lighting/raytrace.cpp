// Ray-traced shadows and ambient occlusion: one work item sweeps one line of
// one ray across the field and counts, per cell, the rays that reach it.
// Compiled once per instruction-set level (ray_kernels.hpp).
#include <cstdint>
#include <type_traits>

#include "device/neighbourhood.hpp"
#include "lighting/lighting.hpp"
#include "lighting/ray_kernels.hpp"

namespace lighting {

namespace {

constexpr size_t kGroupSize = 16;

// Sampling and seeding of the boundary along a line: the shadow tracer
// interpolates and seeds one step before the entry; the occlusion tracers read
// the containing cell and seed with the cell itself.
enum class Terrain { bilinear, cell };

// Walks lines first .. first + Lanes - 1 of one ray side by side (their
// starts lines[l]; all share the step, the rise and the step count), calling
// reach(row, column) for every cell a ray reaches on the lines below `lines`
// (lanes past it walk and reach nothing). On a CPU the loops over the lanes
// vectorise; a GPU walks one line an item. Every position lies inside the
// field after the wrap: a step moves at most one cell and starts lie at most
// a cell and a quarter outside.
// The accessors come by value (heights here, the rest in reach's captures):
// GCC treats every atomic add as a write to any memory the kernel object
// could be in, so accessors read through it were loaded again after each add,
// on the path from the add to the next step's loads.
template <Terrain kTerrain, int Lanes, typename Heights, typename Reach>
inline void march(const SweepLine (&line)[Lanes], int32_t first, int32_t lines, const Heights heights,
                  int32_t columns, int32_t rows, Reach reach) {
  const Fixed x_limit = columns << 16;
  const Fixed y_limit = rows << 16;
  const SweepLine& s = line[0];
  const auto cell = [&](Fixed x, Fixed y) {
    const int c = sycl::clamp(x >> 16, 0, columns - 1);
    const int r = sycl::clamp(y >> 16, 0, rows - 1);
    return heights[sycl::id<2>(static_cast<size_t>(r), static_cast<size_t>(c))];
  };
  const auto sample = [&](Fixed x, Fixed y) {
    if constexpr (kTerrain == Terrain::bilinear) {
      return interpolate_bilinear<SampleAt::in_field>(x, y, heights, columns, rows);
    } else {
      return heights[sycl::id<2>(static_cast<size_t>(y >> 16), static_cast<size_t>(x >> 16))];
    }
  };
  const auto seed = [&](Fixed x, Fixed y) {
    if constexpr (kTerrain == Terrain::bilinear) {
      return interpolate_bilinear(int64_t{x} - s.sx, int64_t{y} - s.sy, heights, columns, rows);
    } else {
      return cell(x, y);
    }
  };

  Fixed x[Lanes], y[Lanes];
  // The shadow boundary is the ray from the last terrain that reached above
  // it, held as that height and the steps since: summing dh step by step
  // would round away a fall finer than the spacing of the heights.
  float ground[Lanes];
  int32_t steps[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    x[l] = line[l].x0;
    y[l] = line[l].y0;
    ground[l] = seed(x[l], y[l]);
    steps[l] = 0;
  }
  for (int32_t t = 0; t < s.steps; ++t) {
    // A line re-entering at the opposite edge carries no shadow across.
    int32_t moved[Lanes];
    int32_t any_moved = 0;
    for (int l = 0; l < Lanes; ++l) {
      const int32_t moved_y = wrap(y[l], y_limit);
      const int32_t moved_x = wrap(x[l], x_limit);
      moved[l] = moved_y | moved_x;
      any_moved |= moved[l];
    }
    if (any_moved != 0) {
      for (int l = 0; l < Lanes; ++l) {
        if (moved[l] == 0) continue;
        ground[l] = seed(x[l], y[l]);
        steps[l] = 0;
      }
    }
    float terrain[Lanes];
    int32_t above[Lanes];
    int32_t any_tie = 0, any_above = 0;
    for (int l = 0; l < Lanes; ++l) {
      steps[l] += 1;
      terrain[l] = sample(x[l], y[l]);
      const RayRise r = ray_rise(terrain[l], ground[l], steps[l], s.dh);
      above[l] = r.rise > r.drop;
      any_tie |= r.rise == r.drop;
      any_above |= above[l];
    }
    // Touching the ray is occluded; a rise and a drop that round alike are
    // decided by their rounding errors, lane by lane.
    if (any_tie != 0) {
      for (int l = 0; l < Lanes; ++l) above[l] = above_ray(terrain[l], ground[l], steps[l], s.dh);
      any_above = 1;
    }
    if (any_above != 0) {
      for (int l = 0; l < Lanes; ++l)
        if (above[l] != 0 && first + l < lines) reach(y[l] >> 16, x[l] >> 16);
    }
    for (int l = 0; l < Lanes; ++l) {
      ground[l] = above[l] != 0 ? terrain[l] : ground[l];
      steps[l] = above[l] != 0 ? 0 : steps[l];
      x[l] += s.sx;
      y[l] += s.sy;
    }
  }
}

// How a sweep adds into the counts. The lines of one ray reach every cell
// once (sweep_line), so only lines of different rays, running side by side,
// meet in a cell: a launch of several rays adds atomically, a launch of one
// ray plainly. Integer sums come out the same in any order.
enum class Adds { atomic, exclusive };

template <Adds kAdds>
inline void add_to(sycl::accessor<int32_t, 2, sycl::access_mode::read_write> counts, int row,
                   int column, int32_t amount) {
  int32_t& count = counts[sycl::id<2>(static_cast<size_t>(row), static_cast<size_t>(column))];
  if constexpr (kAdds == Adds::exclusive) {
    // Wrapping as the atomic add does.
    count = static_cast<int32_t>(static_cast<uint32_t>(count) + static_cast<uint32_t>(amount));
  } else {
    sycl::atomic_ref<int32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>(count)
        .fetch_add(amount);
  }
}

// Launch shape of the sweeps: one item per (ray, line), in groups of 16
// neighbouring lines of one ray (a sweep across the rows reads the same cache
// lines for all of them); the next group takes the same lines of the next
// ray. Nearly parallel rays (those of the sun disc) then find the cells of
// their lines still in cache, and threads that start on different lines do
// not add to the same cells at the same time. An item may walk several
// neighbouring lines (`lanes`); such items are groups of their own. Items
// past their ray's own lines do nothing.
struct SweepLaunch {
  int32_t columns, rows;
  int32_t first_ray, rays;  // the rays of this launch
  int32_t lines;  // the most lines a ray of this field has, a multiple of 16
  int32_t lanes;  // lines an item walks: 1 or 16
  int64_t total;  // rays x lines / lanes
  size_t group() const { return lanes == 1 ? kGroupSize : 1; }
  sycl::nd_range<1> range() const {
    return sycl::nd_range<1>(sycl::range<1>(static_cast<size_t>(total)), sycl::range<1>(group()));
  }
  int32_t ray_of(int64_t g) const {
    return first_ray + static_cast<int32_t>(g / static_cast<int64_t>(group()) % rays);
  }
  // The first line item g walks.
  int32_t line_of(int64_t g) const {
    const int64_t group_lines = static_cast<int64_t>(group());
    return static_cast<int32_t>(g / (group_lines * rays) * group_lines + g % group_lines) * lanes;
  }
};

SweepLaunch sweep_launch(sycl::range<2> field, int32_t first_ray, int32_t ray_count, int32_t lanes) {
  SweepLaunch l;
  l.rows = static_cast<int32_t>(field[0]);
  l.columns = static_cast<int32_t>(field[1]);
  l.first_ray = first_ray;
  l.rays = ray_count > 0 ? ray_count : 0;
  const int32_t lines = l.columns > l.rows ? l.columns : l.rows;
  l.lines = (lines + 15) & ~15;
  l.lanes = lanes;
  l.total = int64_t{l.rays} * (l.lines / lanes);
  return l;
}

// Lines a CPU work item walks side by side: a vector of ints at AVX-512.
constexpr int32_t sweep_cpu_lanes = 16;

// Submits the sweeps of all rays: sweep(launch, adds, lanes) submits one
// launch. A GPU sweeps every ray in one launch, a line an item, adding
// atomically. On a CPU an atomic add costs as much as the rest of a step:
// there each ray has a launch of its own, whose items walk 16 lines each and
// still keep every core busy, and adds plainly.
template <typename Sweep>
void sweep_rays(sycl::queue& q, const SweepWork& work, Sweep&& sweep) {
  const sycl::range<2> field = work.heights.get_range();
  if (q.get_device().is_cpu()) {
    for (int32_t k = 0; k < work.ray_count; ++k)
      sweep(sweep_launch(field, k, 1, sweep_cpu_lanes), std::integral_constant<Adds, Adds::exclusive>{},
            std::integral_constant<int, sweep_cpu_lanes>{});
  } else {
    sweep(sweep_launch(field, 0, work.ray_count, 1), std::integral_constant<Adds, Adds::atomic>{},
          std::integral_constant<int, 1>{});
  }
}

// The lines item g of a launch walks: lanes past the ray's lines repeat its
// first line (and reach nothing).
template <int Lanes>
struct ItemLines {
  int32_t ray = 0, first = 0;
  bool walks = false;  // false: the item lies past its ray's lines
  SweepLine line[Lanes];
};

template <int Lanes, typename Directions, typename Offsets>
ItemLines<Lanes> lines_of_item(const SweepLaunch& launch, size_t g, const Directions& direction,
                               const Offsets& offset, float zstep) {
  ItemLines<Lanes> item;
  if (static_cast<int64_t>(g) >= launch.total) return item;
  item.ray = launch.ray_of(static_cast<int64_t>(g));
  item.first = launch.line_of(static_cast<int64_t>(g));
  const sycl::float3 d = direction[item.ray];
  const sycl::float2 o = offset[item.ray];
  item.line[0] = sweep_line(d, o, item.first, launch.columns, launch.rows, zstep);
  if (item.first >= item.line[0].lines) return item;
  for (int l = 1; l < Lanes; ++l) {
    const int32_t i = item.first + l < item.line[0].lines ? item.first + l : item.first;
    item.line[l] = sweep_line(d, o, i, launch.columns, launch.rows, zstep);
  }
  item.walks = true;
  return item;
}

// Which contribution a reached cell adds in the occlusion tracers.
enum class Weighting { unweighted, weighted };

template <Weighting kWeighting>
void trace_occlusion(sycl::queue& q, const SweepWork& work, sycl::buffer<sycl::float3, 2>& normals,
                     sycl::buffer<float, 1>* weights, Buffer& output, float factor) {
  const float zstep = work.zstep;
  // The unweighted tracer has no weight table; a one-entry stand-in keeps
  // one kernel body.
  sycl::buffer<float, 1> no_weights{sycl::range<1>(1)};
  sycl::buffer<float, 1>& weight_table = weights != nullptr ? *weights : no_weights;
  sweep_rays(q, work, [&](const SweepLaunch& launch, auto adds, auto lanes) {
    if (launch.total == 0) return;
    q.submit([&](sycl::handler& h) {
      sycl::accessor height{work.heights, h, sycl::read_only};
      sycl::accessor normal{normals, h, sycl::read_only};
      sycl::accessor count{work.counts, h, sycl::read_write};
      sycl::accessor direction{work.directions, h, sycl::read_only};
      sycl::accessor offset{work.offsets, h, sycl::read_only};
      sycl::accessor weight{weight_table, h, sycl::read_only};
      h.parallel_for(launch.range(), [=](sycl::nd_item<1> it) {
        const auto item =
            lines_of_item<decltype(lanes)::value>(launch, it.get_global_id(0), direction, offset, zstep);
        if (!item.walks) return;
        const sycl::float3 d = direction[item.ray];
        float scale = 262144.0f;
        if constexpr (kWeighting == Weighting::weighted) scale = weight[item.ray] * 262144.0f;
        march<Terrain::cell>(item.line, item.first, item.line[0].lines, kernel_math::NarrowCells(height),
                             launch.columns, launch.rows,
                             [=](int r, int c) {
                               const sycl::float3 n =
                                   normal[sycl::id<2>(static_cast<size_t>(r), static_cast<size_t>(c))];
                               const float dot = sycl::dot(n, d);
                               const float amount =
                                   kWeighting == Weighting::weighted ? scale * dot : dot * scale;
                               add_to<decltype(adds)::value>(count, r, c, saturating_int(amount));
                             });
      });
    });
  });
  q.submit([&](sycl::handler& h) {
    sycl::accessor count{work.counts, h, sycl::read_only};
    sycl::accessor out{output, h, sycl::write_only, sycl::no_init};
    h.parallel_for(work.counts.get_range(), [=](sycl::item<2> it) {
      const float v = static_cast<float>(count[it]) * factor;
      if constexpr (kWeighting == Weighting::weighted) {
        out[it] = v;
      } else {
        out[it] = sycl::fmax(v, 0.0f);
      }
    });
  });
}

void trace_shadows(sycl::queue& q, const SweepWork& work, Buffer& shadow) {
  const float zstep = work.zstep;
  const float rays = static_cast<float>(work.ray_count);
  sweep_rays(q, work, [&](const SweepLaunch& launch, auto adds, auto lanes) {
    if (launch.total == 0) return;
    q.submit([&](sycl::handler& h) {
      sycl::accessor height{work.heights, h, sycl::read_only};
      sycl::accessor direction{work.directions, h, sycl::read_only};
      sycl::accessor offset{work.offsets, h, sycl::read_only};
      sycl::accessor count{work.counts, h, sycl::read_write};
      h.parallel_for(launch.range(), [=](sycl::nd_item<1> it) {
        const auto item =
            lines_of_item<decltype(lanes)::value>(launch, it.get_global_id(0), direction, offset, zstep);
        if (!item.walks) return;
        march<Terrain::bilinear>(item.line, item.first, item.line[0].lines,
                                 kernel_math::NarrowCells(height), launch.columns, launch.rows,
                                 [=](int r, int c) { add_to<decltype(adds)::value>(count, r, c, 1); });
      });
    });
  });
  q.submit([&](sycl::handler& h) {
    sycl::accessor count{work.counts, h, sycl::read_write};
    sycl::accessor out{shadow, h, sycl::write_only, sycl::no_init};
    h.parallel_for(work.counts.get_range(), [=](sycl::item<2> it) {
      // A quotient, not a product with 1/R: that can miss 1 by an ulp where
      // every ray arrives.
      out[it] = static_cast<float>(count[it]) / rays;
      count[it] = 0;  // the occlusion tracer accumulates into it next
    });
  });
}

void trace_unweighted_occlusion(sycl::queue& q, const SweepWork& work,
                                sycl::buffer<sycl::float3, 2>& normals, Buffer& output,
                                float factor) {
  trace_occlusion<Weighting::unweighted>(q, work, normals, nullptr, output, factor);
}

void trace_weighted_occlusion(sycl::queue& q, const SweepWork& work,
                              sycl::buffer<sycl::float3, 2>& normals,
                              sycl::buffer<float, 1>& weights, Buffer& output, float factor) {
  trace_occlusion<Weighting::weighted>(q, work, normals, &weights, output, factor);
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const RayKernels ray_kernels{&trace_shadows, &trace_unweighted_occlusion,
                             &trace_weighted_occlusion};
}  // namespace VANTOR_KERNEL_VARIANT

}  // namespace lighting
