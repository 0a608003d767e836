#include <benchmark/benchmark.h>

#include <omp.h>
#include <sycl/sycl.hpp>

#include <cstring>
#include <random>
#include <vector>

#include "bench/reference/median_reference.hpp"
#include "device/kernel_variants.hpp"
#include "vantor/median_filter.h"

#if VANTOR_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int grid_size = 1024;

std::vector<float> random_heights() {
  std::vector<float> heights(size_t{grid_size} * grid_size);
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  for (float& v : heights) v = value(engine);
  return heights;
}

// One pass over a 1024 x 1024 grid; the argument is the radius. The result
// is checked against the plain loop first.
void BM_MedianFilter(benchmark::State& state) {
  const int32_t radius = static_cast<int32_t>(state.range(0));
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  const std::vector<float> source = random_heights();
  const MedianFilterParameters parameters{grid_size, radius, 1, 0};
  std::vector<float> grid = source;
  std::vector<float> expected(source.size());
  bench_reference::median_filter_pass(source.data(), expected.data(), grid_size, radius);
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
  const std::vector<float> source = random_heights();
  std::vector<float> result(source.size());
  for (auto _ : state) {
    bench_reference::median_filter_pass(source.data(), result.data(), grid_size, radius);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{grid_size} * grid_size);
}

BENCHMARK(BM_MedianFilter)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MedianFilterReference)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

#if VANTOR_BENCH_OPENCV
// OpenCV's 5 x 5 median on floats (its largest float window; a square of 25
// samples, not the disc of 21, so the results differ), on as many threads as
// OpenMP is given.
void BM_OpenCvMedianBlur5x5(benchmark::State& state) {
  cv::setNumThreads(omp_get_max_threads());
  const std::vector<float> source = random_heights();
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
