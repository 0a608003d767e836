#include <benchmark/benchmark.h>

#include <omp.h>
#include <sycl/sycl.hpp>

#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "bench/reference/median_reference.hpp"
#include "device/kernel_variants.hpp"
#include "support/presented_processor.hpp"
#include "vantor/median_filter.h"

#if VANTOR_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int grid_size = 1024;

// What the grid holds: ordinary heights, or heights among which the filter
// meets what its network treats specially.
enum Heights : int64_t {
  ordinary = 0,    // uniform in [0, 1000)
  above_fill = 1,  // uniform in [0, 1e9): nine in ten above the fill value 1e8
  sparse_nan = 2,  // ordinary, one cell in 50 NaN
  dense_nan = 3,   // ordinary, every other cell NaN
};

std::vector<float> heights(int64_t kind) {
  std::vector<float> grid(size_t{grid_size} * grid_size);
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> value(0.0f, kind == above_fill ? 1e9f : 1000.0f);
  for (float& v : grid) v = value(engine);
  const int nan_every = kind == sparse_nan ? 50 : kind == dense_nan ? 2 : 0;
  if (nan_every > 0) {
    for (float& v : grid)
      if (engine() % nan_every == 0) v = std::numeric_limits<float>::quiet_NaN();
  }
  return grid;
}

// Level argument that keeps the level chosen when the library loaded.
constexpr int64_t level_as_loaded = -1;
constexpr int64_t avx2 = static_cast<int64_t>(kernel_variants::InstructionSet::x86_64_v3);
constexpr int64_t avx512 = static_cast<int64_t>(kernel_variants::InstructionSet::x86_64_v4);

// One pass over a 1024 x 1024 grid; the arguments are the radius, the
// heights and the instruction-set level the kernels run at (presented
// through the CPUID seam, as the tests do). The result is checked against
// the plain loop first.
void BM_MedianFilter(benchmark::State& state) {
  const int32_t radius = static_cast<int32_t>(state.range(0));
  const int64_t kind = state.range(1);
  const int64_t level = state.range(2);
  std::optional<PresentedProcessor> presented;
  if (level != level_as_loaded) {
    const auto set = static_cast<kernel_variants::InstructionSet>(level);
    if (set > kernel_variants::processor_instruction_set() || !kernel_variants::kernels_built_for(set)) {
      state.SkipWithError("this processor or build lacks the instruction-set level");
      return;
    }
    presented.emplace(set);
  }
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  const std::vector<float> source = heights(kind);
  const MedianFilterParameters parameters{grid_size, radius, 1, 0};
  std::vector<float> grid = source;
  std::vector<float> expected(source.size());
  if (kind == ordinary) {
    bench_reference::median_filter_pass(source.data(), expected.data(), grid_size, radius);
  } else {
    bench_reference::median_filter_network_pass(source.data(), expected.data(), grid_size, radius);
  }
  if (MedianFilter(&queue, grid.data(), parameters) != 0 ||
      std::memcmp(grid.data(), expected.data(), grid.size() * sizeof(float)) != 0) {
    state.SkipWithError("MedianFilter does not give the plain loop's result");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    grid = source;
    state.ResumeTiming();
    if (MedianFilter(&queue, grid.data(), parameters) != 0) state.SkipWithError("MedianFilter failed");
    benchmark::DoNotOptimize(grid.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{grid_size} * grid_size);
  state.counters["threads"] = omp_get_max_threads();
  state.counters["instruction_set"] = static_cast<int>(kernel_variants::kernel_instruction_set());
}

// The same pass as the plain loop (bench/reference), rows spread over the
// OpenMP threads.
void BM_MedianFilterReference(benchmark::State& state) {
  const int radius = static_cast<int>(state.range(0));
  const std::vector<float> source = heights(ordinary);
  std::vector<float> result(source.size());
  for (auto _ : state) {
    bench_reference::median_filter_pass(source.data(), result.data(), grid_size, radius);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{grid_size} * grid_size);
}

BENCHMARK(BM_MedianFilter)
    ->ArgNames({"radius", "heights", "level"})
    ->ArgsProduct({{2}, {ordinary}, {level_as_loaded, avx2, avx512}})
    ->ArgsProduct({{3}, {ordinary, above_fill, sparse_nan, dense_nan}, {avx2, avx512}})
    ->Args({8, ordinary, level_as_loaded})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MedianFilterReference)->Arg(2)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

#if VANTOR_BENCH_OPENCV
// OpenCV's 5 x 5 median on floats (its largest float window; a square of 25
// samples, not the disc of 21, so the results differ), on as many threads as
// OpenMP is given.
void BM_OpenCvMedianBlur5x5(benchmark::State& state) {
  cv::setNumThreads(omp_get_max_threads());
  const std::vector<float> source = heights(ordinary);
  const cv::Mat in(grid_size, grid_size, CV_32F, const_cast<float*>(source.data()));
  cv::Mat out(grid_size, grid_size, CV_32F);
  for (auto _ : state) {
    cv::medianBlur(in, out, 5);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{grid_size} * grid_size);
}

BENCHMARK(BM_OpenCvMedianBlur5x5)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
