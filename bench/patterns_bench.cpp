// Pattern generators: stamping by maximum and the cellular cut.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <omp.h>

#include "bench/reference/cellular_reference.hpp"
#include "bench/reference/stamp_reference.hpp"
#include "patterns/cellular.hpp"
#include "patterns/stamp_instancer.hpp"
#include "support/default_records.hpp"
#include "vantor/patterns.h"

namespace {

// Times stamp instancing and the cellular cut, each as an engine call and as a plain loop. A scene
// object owns the stamping input and runs either side on it; the cellular benchmark builds its
// input from the test records and takes its grid from the engine's planner. The engine's stamping
// and both cellular variants are first checked byte for byte against the loop, and a mismatch
// skips the timing. The size check here backs the cast that hands the engine's instance records to
// the plain loop.
static_assert(sizeof(stamp_reference::Instance) == sizeof(StampInstancerInstance));

// 100,000 instances of 64 x 64 tiles (4 cones of heights 1 to 4) onto a flat
// 2048 x 2048 terrain, spread over the whole image or crowded into one
// 256 x 256 corner.
struct StampScene {
  static constexpr int32_t size = 2048, side = 64, tiles = 4, count = 100000;
  std::vector<float> stamps = std::vector<float>(size_t{side} * side * tiles);
  std::vector<StampInstancerInstance> instances = std::vector<StampInstancerInstance>(count);
  std::vector<float> instance_ids = std::vector<float>(count);
  // The tiles are stacked in one column, so the stamp image is 64 wide and 64 * 4 = 256 high. This
  // must match the index used to fill stamps.
  StampInstancerParameters p{size, size, side, side * tiles, side, side, count};

  explicit StampScene(bool crowded) {
    for (int32_t t = 0; t < tiles; ++t)
      for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
          // The centre 31.5 lies between pixels 31 and 32, which makes the cone symmetric. In tile
          // 3, pixel (31, 31) has d of about 0.022 and height 0.978 * 4 = 3.91; the corner (0, 0)
          // has d of about 1.39 and stays 0.
          const float d = std::hypot(x - 31.5f, y - 31.5f) / 32.0f;
          stamps[(size_t(t) * side + y) * side + x] = d < 1.0f ? (1.0f - d) * (t + 1) : 0.0f;
        }
    // The fixed seed gives the engine's and the plain loop's benchmarks the same instances for the
    // same argument.
    std::mt19937 engine(1);
    std::uniform_real_distribution<float> where(0.0f, crowded ? 256.0f : float(size));
    for (int32_t i = 0; i < count; ++i) {
      // Tiles are dealt out in turn: instance 5 gets tile 5 % 4 = 1.
      instances[i] = {{where(engine), where(engine)}, uint32_t(i % tiles), 0.0f};
      // Only the plain loop is handed these ids, worked out ahead so that their cost stays outside
      // its timing.
      instance_ids[i] = stamp_instancer::instance_id_value(uint32_t(i));
    }
  }

  int run_engine(sycl::queue& queue, std::vector<float>& heights, std::vector<float>& ids) {
    return StampInstancer_Populate(&queue, heights.data(), ids.data(), stamps.data(), instances.data(), &p,
                                   nullptr);
  }
  // The cast needs both instance types to keep the same fields in the same order; a change to one
  // must be made in the other, as the static_assert compares only their sizes.
  void run_reference(std::vector<float>& heights, std::vector<float>& ids) {
    stamp_reference::stamp_instances(heights.data(), ids.data(), size, size, stamps.data(), stamps.size(), side,
                                     side, reinterpret_cast<stamp_reference::Instance*>(instances.data()),
                                     instance_ids.data(), count);
  }
  // Whether the engine gives the plain loop's heights and ids bit for bit.
  bool engine_matches_reference(sycl::queue& queue) {
    // Both sides start from the same zeros, so a cell that neither writes compares equal.
    std::vector<float> heights(size_t{size} * size, 0.0f), ids(heights.size(), 0.0f);
    std::vector<float> expected_heights = heights, expected_ids = ids;
    // A failed call counts as a mismatch, and the slower comparison is not run.
    if (run_engine(queue, heights, ids) != 0) return false;
    run_reference(expected_heights, expected_ids);
    return std::memcmp(heights.data(), expected_heights.data(), heights.size() * sizeof(float)) == 0 &&
           std::memcmp(ids.data(), expected_ids.data(), ids.size() * sizeof(float)) == 0;
  }
  void set_counters(benchmark::State& state) const {
    // Call this after the timing loop, since the iteration count is still 0 before it. An item is
    // one instance.
    state.SetItemsProcessed(state.iterations() * int64_t{count});
    // Whole tiles are counted, zero corners included: 100,000 * 64 * 64 = 409.6 million cells an
    // iteration. Starting the product with a double keeps it from overflowing int32_t.
    state.counters["cells/s"] = benchmark::Counter(double(count) * side * side * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  }
};

// The argument: 0 spread over the image, 1 crowded into a corner. Checked
// against the plain loop first.
void BM_StampInstancer(benchmark::State& state) {
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  StampScene scene(state.range(0) != 0);
  if (!scene.engine_matches_reference(queue)) {
    state.SkipWithError("StampInstancer_Populate does not give the plain loop's heights and ids");
    return;
  }
  std::vector<float> heights, ids(size_t{scene.size} * scene.size, 0.0f);
  for (auto _ : state) {
    state.PauseTiming();
    // Stamping keeps the maximum, so on the last iteration's result no stamp could rise above what
    // is there. Clearing gives each iteration the same work, off the clock.
    heights.assign(size_t{scene.size} * scene.size, 0.0f);
    state.ResumeTiming();
    if (scene.run_engine(queue, heights, ids) != 0) state.SkipWithError("StampInstancer_Populate failed");
    benchmark::DoNotOptimize(heights.data());
  }
  scene.set_counters(state);
}

// The same stamping as the plain single-pass loop (bench/reference), one
// thread.
void BM_StampInstancerReference(benchmark::State& state) {
  // Needs no queue, and builds the scene anew from the same argument, so its times compare
  // directly with the engine's.
  StampScene scene(state.range(0) != 0);
  std::vector<float> heights, ids(size_t{scene.size} * scene.size, 0.0f);
  for (auto _ : state) {
    state.PauseTiming();
    heights.assign(size_t{scene.size} * scene.size, 0.0f);
    state.ResumeTiming();
    scene.run_reference(heights, ids);
    benchmark::DoNotOptimize(heights.data());
  }
  scene.set_counters(state);
}

// 1024 x 1024, 32 cells across and 16 over the height range: the engine
// (reference:0) or the plain loops of bench/reference/ (reference:1), after
// one run of each that must give the same heights and values bit for bit.
void BM_Cellular3D(benchmark::State& state) {
  const int32_t size = 1024;
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  const std::vector<float> terrain = test_records::cellular_terrain(size, size);
  const Cellular3DParameters record = test_records::cellular_defaults(size, size);
  cellular::GridPlan plan;
  if (!cellular::plan_grid(record, plan)) {
    state.SkipWithError("cellular::plan_grid refused the record");
    return;
  }
  // The plain loop takes the engine's own plan, so both sides share cell sizes and counts, and a
  // difference can come only from the rendering.
  const cellular_reference::Grid grid{plan.sx, plan.sy, plan.sz, plan.X, plan.Y, plan.Z};
  Cellular3DParameters p = record;
  // Different fill values, so a pixel either side leaves unwritten shows.
  std::vector<float> heights = terrain, values(terrain.size(), 0.0f);
  std::vector<float> expected_heights = terrain, expected_values(terrain.size(), -1.0f);
  if (Cellular3D_Render(&queue, heights.data(), nullptr, values.data(), &p, nullptr) != 0) {
    state.SkipWithError("Cellular3D_Render failed");
    return;
  }
  // Reads the terrain from expected_heights and then overwrites it with the cut, which is why that
  // array starts as a copy of the terrain.
  cellular_reference::render(record, grid, expected_heights.data(), expected_values.data());
  if (std::memcmp(heights.data(), expected_heights.data(), heights.size() * sizeof(float)) != 0 ||
      std::memcmp(values.data(), expected_values.data(), values.size() * sizeof(float)) != 0) {
    state.SkipWithError("the reference loop and the engine disagree");
    return;
  }
  // Read only after the check, so either argument verifies both sides before timing one.
  const bool run_reference = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The last cut replaced the terrain in heights; without this copy the next iteration would cut
    // its own output.
    heights = terrain;
    state.ResumeTiming();
    if (run_reference) {
      cellular_reference::render(record, grid, heights.data(), values.data());
    } else if (Cellular3D_Render(&queue, heights.data(), nullptr, values.data(), &p, nullptr) != 0) {
      state.SkipWithError("Cellular3D_Render failed");
    }
    benchmark::DoNotOptimize(heights.data());
  }
  // An item is one pixel, 1024 * 1024 = 1,048,576 an iteration.
  state.SetItemsProcessed(state.iterations() * int64_t{size} * size);
  state.counters["threads"] = omp_get_max_threads();
}

BENCHMARK(BM_StampInstancer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Single-threaded, yet on wall time like the engine's benchmark, so the two figures use the same
// clock.
BENCHMARK(BM_StampInstancerReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cellular3D)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
