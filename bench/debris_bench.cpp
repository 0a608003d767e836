// DebrisSimulation: 10,000 rocks on a 1024 x 1024 field.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/debris.h"

namespace {

std::vector<float> hilly_terrain(int size) {
  std::vector<float> h(static_cast<std::size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float fx = static_cast<float>(x) / size, fy = static_cast<float>(y) / size;
      h[static_cast<std::size_t>(y) * size + x] =
          120.0f * std::sin(5.0f * fx) * std::cos(4.0f * fy) + 80.0f * fy +
          12.0f * std::sin(37.0f * fx + 11.0f * fy) + 5.0f * std::cos(71.0f * fy - 29.0f * fx);
    }
  }
  return h;
}

void BM_DebrisSimulation(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const uint32_t rocks = static_cast<uint32_t>(state.range(1));
  DebrisParameters p = test_records::debris_defaults(static_cast<uint32_t>(size), static_cast<float>(size), rocks);
  p.max_size = 8.0f;  // up to 8 cells
  p.friction = 0.4f;
  p.bounce = 0.3f;
  const std::vector<float> input = hilly_terrain(size);
  std::vector<float> heights, ids(input.size()), mask(input.size()), trail(input.size());
  void* queue = CreateSyclQueue("cpu", &quiet_callbacks());
  if (queue == nullptr) {
    state.SkipWithError("no CPU queue");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    heights = input;
    state.ResumeTiming();
    const int status =
        DebrisSimulation(queue, heights.data(), ids.data(), mask.data(), trail.data(), &p, &quiet_callbacks());
    if (status != 0) state.SkipWithError("debris failed");
    benchmark::DoNotOptimize(heights.data());
  }
  DestroySyclQueue(queue);
  state.counters["rocks_per_second"] = benchmark::Counter(rocks, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DebrisSimulation)->Args({1024, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
