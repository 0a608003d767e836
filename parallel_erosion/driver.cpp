// The erosion driver: level plan, random directions, the level loop and the
// final scaling of the flow map.
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "device/buffers.hpp"
#include "device/mt19937_shuffle.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "resampling/pyramid.hpp"

namespace parallel_erosion {

// ---------------------------------------------------------------------------
// Formulas

float soft_limit_feature_size(float feature_size, float horizontal_size) {
  // Works on the feature size as a share of the terrain size, so the limit is the same at any
  // scale.
  float r = feature_size * (1.0f / horizontal_size);
  // Up to 0.2 the share passes unchanged; above that it bends towards 0.36666667 without reaching
  // it. A feature as large as the terrain has r = 1 and becomes about 0.338. The negated test also
  // sends NaN this way, and it stays NaN.
  if (!(r <= 0.2f)) {
    // Continuous with slope 1 at 0.2; the constant is -0.20000005, not -0.2.
    r = -0.16666667f / (6.0f * r + (-0.20000005f)) + 0.36666667f;
  }
  return r * horizontal_size;
}

// Base-2 logarithm of half the feature size measured in cells. Width 1024, horizontal size 1024
// and feature size 64 give 32 cells, so 5. erode() derives the level plan from it.
float level_argument(int32_t width, float horizontal_size, float feature_size) {
  return std::log2(static_cast<float>(width) * (1.0f / horizontal_size) * (feature_size * 0.5f));
}

// A scale of 0.25 gives 2. The 100 for a zero scale lies far above any run index, so t_shaping in
// level_factors stays 0 and shaping does not fade.
float shaping_level(float shaping_scale) {
  return shaping_scale == 0.0f ? 100.0f : std::log2(1.0f / shaping_scale);
}

float slope_of_angle(float degrees) { return std::tan(degrees * 0.017453294f); }

// Both the progress total in erode() and the loop in erode_level take their count from here, so
// the two agree. The weight starts at about 1 for t = 0 and, for large t, halves with each further
// step.
int level_iterations(int run_index, float fraction, float duration) {
  return resampling::pyramid_iteration_schedule(run_index, fraction, 3.5f, duration, [](float t) {
    return std::exp((std::exp(-0.75f * t) * (-1.3333334f) - t) * 0.6931472f + 0.92419624f);
  });
}

// Scales strength, shaping and spread for one level. At t = 0 each exponential is about 1. For
// large t, each further level multiplies strength by about 0.6 and shaping by about 0.4, and
// doubles spread.
LevelFactors level_factors(int run_index, float fraction, float strength, float shaping_strength,
                           float shaping_level) {
  const float i = static_cast<float>(run_index);
  // The clamps hold a factor at its starting value until its own level is reached: run index 1
  // with fraction 0.5 gives t_strength = 0 but t_spread = 0.5. With 0.0f as the first argument,
  // std::max also turns a NaN into 0.
  const float t_strength = std::max(0.0f, (i - 2.0f) + fraction);
  const float t_shaping = std::max(0.0f, ((i - 1.0f) + fraction) - shaping_level);
  const float t_spread = std::max(0.0f, (i - 1.0f) + fraction);
  LevelFactors factors;
  factors.strength =
      std::exp(0.5108256f * (-0.8333333f * std::exp(-1.2f * t_strength) - t_strength) + 0.42568797f) *
      strength;
  factors.shaping =
      std::exp(0.9162907f * (-0.1f * std::exp(-10.0f * t_shaping) - t_shaping) + 0.09162907f) *
      shaping_strength;
  // The exponent does not fall below 0 apart from rounding; the outer max removes that error.
  factors.spread = std::max(
      std::exp(0.6931472f * (0.1f * std::exp(-10.0f * t_spread) + t_spread) - 0.06931472f), 1.0f);
  return factors;
}

// One particle for 256 cells: 1024 x 1024 gives 4096. An 8 x 8 level would round to 0 and is
// raised to 1, since erode_level sizes its buffers from this count.
int32_t particle_count(sycl::range<2> size) {
  const uint64_t cells = static_cast<uint64_t>(size[0]) * static_cast<uint64_t>(size[1]);
  const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(cells >> 8));
  return std::max(count, 1);
}

int pass_limit(sycl::range<2> size) {
  // Far more passes than any descent needs: a pass moves a particle up to 11
  // cells, and a path that long would cross the level several times.
  const uint64_t extent = static_cast<uint64_t>(size[0]) + static_cast<uint64_t>(size[1]);
  // A 1024 x 1024 level gets 4 * 2048 + 64 = 8256 passes. The cap of 1048576 keeps the result
  // within int for huge levels.
  return static_cast<int>(std::min<uint64_t>(4 * extent + 64, 1u << 20));
}

// Unit vectors spread evenly around the circle; the seed changes their order but not the set. A
// count of 4 gives right, up, left and down before the shuffle, up to rounding, and a count of 0
// or less gives an empty table.
std::vector<sycl::float2> shuffled_directions(uint32_t seed, int32_t count) {
  std::vector<sycl::float2> table(static_cast<std::size_t>(std::max(count, 0)));
  for (int32_t k = 0; k < count; ++k) {
    const float angle = (static_cast<float>(k) * 6.2831855f) * (1.0f / static_cast<float>(count));
    table[k] = sycl::float2(std::cos(angle), std::sin(angle));
  }
  mt19937_shuffle(std::span<sycl::float2>(table), seed);
  return table;
}

// ---------------------------------------------------------------------------
// Node object

namespace {

LaplacianLevel make_finest_level(sycl::queue& queue, sycl::range<2> size, float* heights,
                                 const float* seed_probability, float* flow_map, float* sediment,
                                 float* eroded) {
  // Without a seed probability the masks shrink to one cell, and kernels must not index them by
  // level cell.
  const sycl::range<2> mask_size = seed_probability != nullptr ? size : sycl::range<2>(1, 1);
  FloatBuffer mask_a{mask_size};
  FloatBuffer mask_b{mask_size};
  // The seed probability is only read; nothing is ever written back to it.
  FloatBuffer probability =
      create_buffer(const_cast<float*>(seed_probability), size, queue, false);
  FloatBuffer removed = create_buffer(eroded, size, queue, true);
  FloatBuffer deposited = create_buffer(sediment, size, queue, true);
  FloatBuffer flow = create_buffer(flow_map, size, queue, true);
  FloatBuffer surface = create_buffer(heights, size, queue, true);
  // All these arguments share one type, so the compiler will not notice a swap: deposited material
  // goes before removed material.
  return LaplacianLevel(&queue, std::move(surface), std::move(flow), std::move(deposited),
                        std::move(removed), std::move(probability), std::move(mask_a),
                        std::move(mask_b));
}

}  // namespace

// finest_level is built from size, so size must be declared before it in the class, as members are
// initialised in declaration order. size holds rows first, then columns.
ParallelErosion::ParallelErosion(const NodeCall& call, const Parameters& parameters,
                                 float* heights, const float* seed_probability, float* flow_map,
                                 float* sediment, float* eroded)
    : ProgressTracker(call),
      size(static_cast<std::size_t>(parameters.height), static_cast<std::size_t>(parameters.width)),
      parameters(parameters),
      finest_level(make_finest_level(call.queue, size, heights, seed_probability, flow_map,
                                     sediment, eroded)),
      directions(create_random_directions(parameters.seed, direction_count, call.queue)) {}

// Copies the table through a temporary buffer, so the returned buffer keeps no link to the host
// vector, which dies at the end of this function.
DirectionBuffer ParallelErosion::create_random_directions(uint32_t seed, int32_t count,
                                                          sycl::queue queue) {
  std::vector<sycl::float2> table = shuffled_directions(seed, count);
  const sycl::range<1> range(table.size());
  DirectionBuffer result{range};
  {
    DirectionBuffer source{table.data(), range};
    queue.submit([&](sycl::handler& h) {
      sycl::accessor from{source, h, sycl::read_only};
      sycl::accessor to{result, h, sycl::write_only, sycl::no_init};
      h.parallel_for(range, [=](sycl::id<1> i) { to[i] = from[i]; });
    });
  }  // releasing the source waits for the copy
  return result;
}

// Sets up the context, builds the pyramid, then erodes level by level, with each result carried
// into the next finer level. Returns false after a cancel, in which case the flow map keeps its
// unscaled values.
bool ParallelErosion::erode() {
  // This must come before level_argument, which reads the limited value. It overwrites the member,
  // so a second call would start from the already limited size.
  parameters.feature_size = soft_limit_feature_size(parameters.feature_size, parameters.horizontal_size);
  context.limit_slope = slope_of_angle(parameters.limit_angle);
  context.low_slope = slope_of_angle(parameters.low_slope_angle);
  context.band_slope = slope_of_angle(parameters.band_angle);
  context.use_seed_probability = finest_level.has_seed_probability();
  context.level_argument =
      level_argument(parameters.width, parameters.horizontal_size, parameters.feature_size);
  context.shaping_level = shaping_level(parameters.shaping_scale);

  // The plan stops the pyramid before an extent reaches zero (the level count
  // follows the width alone, and a level's size is its parent's halved, so
  // even a one-cell level would empty); NaN gives one level.
  const auto plan = resampling::PyramidPlan::from_level_argument(
      context.level_argument, size, resampling::OneCellLevel::halves_to_empty);
  context.level_count = plan.planned_levels();
  context.fraction = plan.fraction;
  const float duration = parameters.duration;
  auto iterations = [&](int run_index) { return level_iterations(run_index, plan.fraction, duration); };

  resampling::Pyramid<LaplacianLevel> pyramid(finest_level);
  pyramid.build(
      plan.levels,
      [&](LaplacianLevel& finer, int depth) {
        // Set before the level is constructed, so the context already names the new depth.
        context.level_index = static_cast<uint32_t>(depth);
        return std::make_unique<LaplacianLevel>(finer.queue, &finer);
      },
      [&](LaplacianLevel& level, int run_index) {
        const uint64_t cells = static_cast<uint64_t>(level.size[0]) * static_cast<uint64_t>(level.size[1]);
        // The total is cells times iterations, in 64 bits; a negative count adds nothing.
        // erode_level reports the same cells once per iteration.
        add_total(static_cast<double>(cells * static_cast<uint64_t>(std::max(iterations(run_index), 0))));
      },
      plan.coarsest_run_index);

  pyramid.run(
      [&](LaplacianLevel& level, int run_index) {
        context.run_index = run_index;
        // The index runs opposite to the run order: with 4 planned levels, run index 0 gives 3 and
        // run index 3 gives 0.
        context.level_index = static_cast<uint32_t>(plan.planned_levels() - 1 - run_index);
        erode_level(&level);
      },
      [&](LaplacianLevel& coarse, int) {
        coarse.reconstruct_previous_level(parameters, 0);
      },
      cancelled, resampling::OnCancel::stop_at_level_boundary);

  if (cancelled) return false;
  scale_flow_map();
  return true;
}

// Each iteration spawns one batch of particles, walks it until the list is empty or the pass limit
// is hit, then shapes the terrain. The buffers are created for each level because their sizes
// follow its cell count.
void ParallelErosion::erode_level(LaplacianLevel* level) {
  const int run_index = context.run_index;
  const float fraction = context.fraction;
  const int iteration_count = level_iterations(run_index, fraction, parameters.duration);
  const LevelFactors factors = level_factors(run_index, fraction, parameters.strength,
                                             parameters.shaping_strength, context.shaping_level);
  context.level_strength = factors.strength;
  context.level_shaping = factors.shaping;
  context.level_spread = factors.spread;

  const int32_t particles_per_iteration = particle_count(level->size);
  const sycl::range<1> slots(static_cast<std::size_t>(particles_per_iteration));
  sycl::buffer<Particle, 1> particles{slots};
  // Room for every band's stretch of a pass's output (see ListSegments).
  const sycl::range<1> list_entries(slots[0] * max_list_segments);
  // A pass reads one list while writing the other, so survivors do not overwrite entries still to
  // be read.
  sycl::buffer<uint32_t, 1> current_list{list_entries};
  sycl::buffer<uint32_t, 1> next_list{list_entries};
  sycl::buffer<uint32_t, 1> counter{sycl::range<1>(segment_counter_count)};
  sycl::buffer<uint32_t, 1> band_counts{sycl::range<1>(
      SpawnBands::of(static_cast<uint32_t>(particles_per_iteration), level->size[0]).counters() + 1)};
  TouchedCellBuffer touched_cells{sycl::range<1>(slots[0] * max_path_points)};

  // A new buffer has undefined contents, so the counter needs zeros before the first pass.
  queue.submit([&](sycl::handler& h) {
    sycl::accessor c{counter, h, sycl::write_only, sycl::no_init};
    h.fill(c, 0u);
  });
  queue.submit([&](sycl::handler& h) {
    sycl::accessor change{level->changes, h, sycl::write_only, sycl::no_init};
    h.parallel_for(level->changes.get_range(), [=](sycl::id<2> cell) { change[cell] = CellPass{}; });
  });

  const double cells = static_cast<double>(static_cast<uint64_t>(level->size[0]) *
                                           static_cast<uint64_t>(level->size[1]));
  const int max_passes = pass_limit(level->size);
  uint32_t first_spawn_number = 0;
  for (int iteration = 0; iteration < iteration_count; ++iteration) {
    if (cancelled) break;
    ListLayout layout = spawn(particles, current_list, band_counts, *level,
                              particles_per_iteration, first_spawn_number);

    // Heights change between passes, so a walk is not bound to end by itself;
    // particles still walking after the last allowed pass are dropped.
    for (int pass = 0; layout.count() != 0 && pass < max_passes; ++pass) {
      // The kernel range covers just the particles still walking; the loop condition ensures it is
      // not zero.
      const uint32_t count = layout.count();
      const ListSegments written = walk_and_render(particles, current_list, next_list, counter,
                                                   sycl::range<1>(count), *level, touched_cells,
                                                   layout);
      // The list just written becomes the next pass's input, and the layout collected from the
      // counter describes that same list. Swapping without updating the layout would pair a list
      // with the wrong segments.
      std::swap(current_list, next_list);
      layout = collect_list(counter, written);
    }

    if (parameters.shaping_strength > 0.0f) {
      // Both tests are needed: the first speaks for the whole field, the second for this level's
      // masks. The unmasked variant still receives the mask buffers, which may be one-cell
      // placeholders.
      if (context.use_seed_probability && level->has_masks()) {
        shape<true>(level->heights, level->flow_map, level->shape_delta, level->mask_a,
                    level->mask_b, level->eroded);
        // The two masks trade places after each masked pass, so the next iteration receives them
        // in the opposite order.
        std::swap(level->mask_a, level->mask_b);
      } else {
        shape<false>(level->heights, level->flow_map, level->shape_delta, level->mask_a,
                     level->mask_b, level->eroded);
      }
    }

    // Numbering runs on across iterations: with 4096 particles the batches start at 0, 4096, 8192.
    // It restarts at 0 for each level and wraps as unsigned.
    first_spawn_number += static_cast<uint32_t>(particles_per_iteration);
    add(cells);
    if (cancelled) break;
  }
}

void ParallelErosion::scale_flow_map() {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor flow{finest_level.flow_map, h, sycl::read_write};
    h.parallel_for(finest_level.size, [=](sycl::id<2> cell) {
      // A flow of 250 becomes 0.25, and 1000 or more becomes 1. fmin returns the other operand for
      // a NaN, so a NaN cell also becomes 1. The scaling is in place, so it may run just once.
      flow[cell] = sycl::fmin(flow[cell] * 0.001f, 1.0f);
    });
  });
}

}  // namespace parallel_erosion
