// Thermal shaper: levels, kernels and driver.
#include "thermal/thermal_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "device/memory.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace thermal_shaper {

namespace {

// A new device array with the contents of `from`, copied on the device.
usm_ptr<float, 2> device_copy(const usm_ptr<float, 2>& from, sycl::queue& queue) {
  usm_ptr<float, 2> copy(from.get_range(), queue);
  if (copy.count() > 0) queue.memcpy(copy.get(), from.get(), copy.count() * sizeof(float));
  return copy;
}

}  // namespace

LaplacianLevel::LaplacianLevel(Extent<2> size_, LaplacianLevel* parent_, usm_ptr<float, 2> heights_,
                               usm_ptr<float, 2> mask_)
    : queue(&heights_.queue()),
      size(size_),
      parent(parent_),
      heights(std::move(heights_)),
      detail(range(), *queue),
      mask(std::move(mask_)) {}

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level() {
  usm_ptr<float, 2> coarse_heights = resampling::downsample_magic(heights);
  usm_ptr<float, 2> coarse_mask = resampling::downsample_magic(mask);
  const Extent<2> coarse_size{size.x / 2, size.y / 2};

  resampling::store_detail_band(heights, coarse_heights, detail);

  return std::make_unique<LaplacianLevel>(coarse_size, this, std::move(coarse_heights),
                                          std::move(coarse_mask));
}

void LaplacianLevel::reconstruct_previous_level(const Parameters& params) {
  LaplacianLevel& p = *parent;
  const float* coarse = heights.get();
  const float* parent_detail = p.detail.get();
  float* parent_heights = p.heights.get();
  const int32_t w = p.size.x;
  const sycl::int2 coarse_extent(size.x, size.y);
  const float gain = params.detail_gain;
  queue->submit([&](sycl::handler& cgh) {
    cgh.parallel_for(p.range(), [=](sycl::item<2> item) {
      const int32_t y = static_cast<int32_t>(item[0]), x = static_cast<int32_t>(item[1]);
      const int32_t i = y * w + x;
      parent_heights[i] = resampling::upsample_value_magic(coarse, sycl::int2(x, y), coarse_extent) +
                          gain * parent_detail[i];
    });
  });
}

float level_count_argument(const Parameters& params) {
  float a = std::log2(static_cast<float>(params.width) * params.level_scale / params.vertical_scale);
  if (a < 1.0f) a = std::tanh(a - 1.0f) + 1.0f;
  if (a != a) return 1.0f;
  return std::min(a, resampling::largest_level_argument);
}

LevelPlan plan_levels(const Parameters& params) {
  LevelPlan plan;
  plan.argument = level_count_argument(params);
  plan.planned = std::max(1, static_cast<int>(std::ceil(plan.argument)));
  // A one-cell device array halves to an empty one.
  const sycl::range<2> top(static_cast<size_t>(params.height), static_cast<size_t>(params.width));
  plan.built = std::min(plan.planned, resampling::max_pyramid_levels(
                                          top, resampling::OneCellLevel::halves_to_empty));
  return plan;
}

bool cell_scales_usable(const Parameters& params) {
  const auto usable = [&](int32_t columns) {
    const float height_scale = resampling::cell_size(params.horizontal_size, params.vertical_scale,
                                                     static_cast<size_t>(columns));
    const float slope_scale = 1.0f / height_scale;
    return std::isfinite(height_scale) && height_scale != 0.0f && std::isfinite(slope_scale) &&
           slope_scale != 0.0f;
  };
  // The cell size only grows from the top level to the coarsest: the two
  // ends bound every level between them.
  const int coarsest = plan_levels(params).built - 1;
  return usable(params.width) && usable(params.width >> coarsest);
}

uint64_t memory_estimate_bytes(int32_t width, int32_t height, bool has_mask) {
  return memory_estimate(width, height, has_mask ? 64 : 48) / 3;
}

float normalised_pass_budget(float strength, int levels) {
  const float W = 64.0f;
  float S = W;
  float t = 1.0f;
  for (int ancestor = 1; ancestor < levels; ++ancestor) {
    t = t * 0.25f;
    t = t * (strength + 1.0f);
    S = S + t * W;
  }
  return W * W / S;
}

ThermalShaper::ThermalShaper(const NodeCall& call, const Parameters& p, float* heights,
                             const float* host_mask)
    : ProgressTracker(call),
      params(p),
      node_queue(&call.queue),
      input(p.width, p.height, call.queue, heights, true, true),
      top(Extent<2>{p.width, p.height}, nullptr, device_copy(input, call.queue),
          usm_ptr<float, 2>(p.width, p.height, call.queue, const_cast<float*>(host_mask), false,
                            true)) {}

void ThermalShaper::invert_top() {
  float* h = top.heights.get();
  const int32_t w = top.size.x;
  node_queue->submit([&](sycl::handler& cgh) {
    cgh.parallel_for(top.range(), [=](sycl::item<2> item) {
      const int32_t i = static_cast<int32_t>(item[0]) * w + static_cast<int32_t>(item[1]);
      h[i] = -h[i];
    });
  });
}

void ThermalShaper::blend_into_input(bool inverted) {
  const float* shaped = top.heights.get();
  float* result = input.get();
  const int32_t w = top.size.x;
  const float mix = params.mix;
  node_queue->submit([&](sycl::handler& cgh) {
    cgh.parallel_for(top.range(), [=](sycl::item<2> item) {
      const int32_t i = static_cast<int32_t>(item[0]) * w + static_cast<int32_t>(item[1]);
      const float v = inverted ? -shaped[i] : shaped[i];
      const float original = result[i];
      result[i] = original + (v - original) * mix;
    });
  });
}

namespace {

// Cells a CPU work item shapes together: a 256-bit vector of floats. With
// sixteen, the pass ran 1.15 to 1.25 times as long on an AVX-512 machine:
// the 512-bit work between the scalar powf calls, spilled around each of
// them, cost more than it saved.
constexpr int32_t shaping_cpu_lanes = 8;

// One pass over the cells x0 .. x0 + Lanes - 1 of row y that lie in the
// row, all Interior or not. Their shapes are worked out together (on a CPU
// the loop over them vectorises), the responses' library calls one by one,
// then the rest of the lowering together again.
template <int32_t Lanes, bool Interior, bool use_mask>
inline void shape_run(const ShapingPass s, int32_t y, int32_t x0) {
  float slope[Lanes], drop[Lanes], curvature[Lanes], power[Lanes], shaped[Lanes];
  // Lanes past the row's end work on its last cell and store nothing; an
  // interior run has none, and unclamped its cells read as vectors.
  const auto column = [&](int32_t l) { return Interior ? x0 + l : sycl::min(x0 + l, s.size.x - 1); };
  for (int32_t l = 0; l < Lanes; ++l)
    gradient<Interior>(column(l), y, s.src, s.size, s.slope_scale, slope[l], drop[l], curvature[l]);
  for (int32_t l = 0; l < Lanes; ++l) {
    power[l] = slope[l] > 0.0f ? sycl::pow(0.1f * slope[l], 0.7071f) : 0.0f;
  }
  const int32_t row = y * s.size.x;
  for (int32_t l = 0; l < Lanes; ++l) {
    const int32_t i = row + column(l);
    const float response = slope[l] > 0.0f ? 1.0f - 1.0f / (power[l] + 1.0f) : 0.0f;
    const float lowering = kernel_math::smaller(-(slope[l] + s.curvature_weight * curvature[l]), 0.0f);
    float t = lowering * (s.strength * response);
    if constexpr (use_mask) t = t * s.mask[i];
    shaped[l] = s.src[i] + kernel_math::larger(t, -drop[l]) * s.height_scale;
  }
  // Stored apart: the stores into dst cannot then change what the loop
  // above reads, and both loops vectorise.
  for (int32_t l = 0; l < Lanes; ++l) {
    if (!Interior && x0 + l >= s.size.x) continue;
    s.dst[row + x0 + l] = shaped[l];
  }
}

// A pass in runs of Lanes cells of a row, a run a work item; the runs
// whose cells all have their eight neighbours read them without clamps.
template <int32_t Lanes, bool use_mask>
void shape(sycl::queue& queue, const ShapingPass& s) {
  const int32_t runs = (s.size.x + Lanes - 1) / Lanes;
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::range<2>(static_cast<size_t>(s.size.y), static_cast<size_t>(runs)),
                     [=](sycl::item<2> item) {
                       const int32_t y = static_cast<int32_t>(item[0]);
                       const int32_t x0 = static_cast<int32_t>(item[1]) * Lanes;
                       const bool interior =
                           y >= 1 && y + 1 < s.size.y && x0 >= 1 && x0 + Lanes < s.size.x;
                       if (interior) {
                         shape_run<Lanes, true, use_mask>(s, y, x0);
                       } else {
                         shape_run<Lanes, false, use_mask>(s, y, x0);
                       }
                     });
  });
}

}  // namespace

void run_shaping_pass(sycl::queue& queue, const ShapingPass& s) {
  const bool cpu = queue.get_device().is_cpu();
  if (s.mask != nullptr) {
    cpu ? shape<shaping_cpu_lanes, true>(queue, s) : shape<1, true>(queue, s);
  } else {
    cpu ? shape<shaping_cpu_lanes, false>(queue, s) : shape<1, false>(queue, s);
  }
}

template <int Variant, bool use_mask>
void ThermalShaper::process_level(LaplacianLevel& level, int levels_below) {
  const int c = levels_below;
  const float F = level_fraction;
  const float exponent = kernel_math::larger(static_cast<float>(c) + F - 1.0f, 0.0f);
  const float N = std::pow(0.5f, exponent) * (c == 0 ? F : 1.0f) * pass_budget;
  const int n = resampling::schedule_count(N);
  if (n <= 0) return;

  usm_ptr<float, 2> scratch(level.range(), *level.queue);
  const float height_scale =
      resampling::cell_size(params.horizontal_size, params.vertical_scale, level.range()[1]);
  const float slope_scale = 1.0f / height_scale;
  const float curvature_weight =
      std::pow(1.5f, kernel_math::larger(static_cast<float>(c) - 1.0f + F, 0.0f));
  const Extent<2> size = level.size;
  const float* mask = level.mask.get();

  float* source = level.heights.get();
  float* destination = scratch.get();
  for (int pass = 0; pass < n; ++pass) {
    run_shaping_pass(*level.queue,
                     ShapingPass{source, destination, use_mask ? mask : nullptr, size, slope_scale,
                                 curvature_weight, height_scale,
                                 pass + 1 < n ? params.strength : params.strength * (N - std::floor(N))});
    std::swap(source, destination);
  }
  // After an odd number of passes the result is in the scratch array: take it
  // as the level's heights (the old array goes with `scratch`).
  if (n % 2 == 1) {
    std::swap(level.heights, scratch);
    level.queue = &level.heights.queue();
  }
}

void ThermalShaper::process() {
  // The orientation: a negative strength works on the heights as they are.
  const bool inverted = !(params.strength < 0.0f);
  if (inverted) {
    invert_top();
  } else {
    params.strength = -params.strength;
  }

  const LevelPlan plan = plan_levels(params);
  level_fraction = plan.argument - std::floor(plan.argument);
  pass_budget = normalised_pass_budget(params.strength, plan.planned);

  // Only the levels that keep a cell in each direction are built; they keep
  // their run indices.
  resampling::Pyramid<LaplacianLevel> pyramid(top);
  pyramid.build(
      plan.built, [](LaplacianLevel& finer, int) { return finer.create_subsequent_level(); },
      plan.planned - plan.built);
  const bool use_mask = top.mask.get() != nullptr;
  // The run index of a level is the number of levels below it.
  pyramid.run(
      [&](LaplacianLevel& level, int levels_below) {
        if (use_mask)
          process_level<0, true>(level, levels_below);
        else
          process_level<0, false>(level, levels_below);
      },
      [&](LaplacianLevel& coarse, int) { coarse.reconstruct_previous_level(params); });

  blend_into_input(inverted);
}

}  // namespace thermal_shaper
