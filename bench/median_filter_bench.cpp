#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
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

// The same pass as a plain loop: rows spread over the runtime's threads,
// every cell gathers its disc and selects the three middle samples with
// std::nth_element. Ordinary samples only, so the results are the node's.
void BM_MedianFilterPlainLoop(benchmark::State& state) {
  const int size = 1024;
  const int r = static_cast<int>(state.range(0));
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  std::vector<float> source(size_t{size} * size);
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  for (float& v : source) v = value(engine);
  std::vector<float> result(source.size());
  const float* in = source.data();
  float* out = result.data();
  for (auto _ : state) {
    queue.parallel_for(sycl::range<1>(size), [=](sycl::id<1> row) {
      const int y = static_cast<int>(row[0]);
      float s[289];
      for (int x = 0; x < size; ++x) {
        int n = 0;
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= ((r * r) | 2))
              s[n++] = in[std::clamp(y + dy, 0, size - 1) * size + std::clamp(x + dx, 0, size - 1)];
        const int m = n / 2;
        std::nth_element(s, s + m - 1, s + n);
        std::nth_element(s + m, s + m, s + n);
        const float next = *std::min_element(s + m + 1, s + n);
        out[y * size + x] = ((s[m] + next) + s[m - 1]) * 0.333333f;
      }
    });
    queue.wait();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{size} * size);
}

BENCHMARK(BM_MedianFilter)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MedianFilterPlainLoop)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
