#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <random>
#include <vector>

#include "vantor/median_filter.h"

namespace {

// One pass over a 1024 x 1024 grid; the argument is the radius.
void BM_MedianFilter(benchmark::State& state) {
  const uint32_t size = 1024;
  const int32_t radius = static_cast<int32_t>(state.range(0));
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  std::vector<float> source(size_t{size} * size);
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  for (float& v : source) v = value(engine);
  std::vector<float> grid;
  for (auto _ : state) {
    state.PauseTiming();
    grid = source;
    state.ResumeTiming();
    const int status = MedianFilter(&queue, grid.data(), MedianFilterParameters{size, radius, 1, 0});
    if (status != 0) state.SkipWithError("MedianFilter failed");
    benchmark::DoNotOptimize(grid.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{size} * size);
}

BENCHMARK(BM_MedianFilter)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
