// Pattern generators: stamping by maximum and the cellular cut.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <cmath>
#include <random>
#include <vector>

#include "vantor/patterns.h"

namespace {

// 100,000 instances of 64 x 64 tiles (4 tiles) onto 2048 x 2048.
void BM_StampInstancer(benchmark::State& state) {
  const int32_t size = 2048, side = 64, tiles = 4, count = 100000;
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  std::vector<float> stamps(size_t{side} * side * tiles);
  for (int32_t t = 0; t < tiles; ++t)
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x) {
        const float d = std::hypot(x - 31.5f, y - 31.5f) / 32.0f;
        stamps[(size_t(t) * side + y) * side + x] = d < 1.0f ? (1.0f - d) * (t + 1) : 0.0f;
      }
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> where(0.0f, float(size));
  std::vector<StampInstancerInstance> instances(count);
  for (int32_t i = 0; i < count; ++i)
    instances[i] = {{where(engine), where(engine)}, uint32_t(i % tiles), 0.0f};
  const StampInstancerParameters p{size, size, side, side * tiles, side, side, count};
  std::vector<float> heights, ids(size_t{size} * size, 0.0f);
  for (auto _ : state) {
    state.PauseTiming();
    heights.assign(size_t{size} * size, 0.0f);
    state.ResumeTiming();
    if (StampInstancer_Populate(&queue, heights.data(), ids.data(), stamps.data(), instances.data(),
                                &p, nullptr) != 0)
      state.SkipWithError("StampInstancer_Populate failed");
    benchmark::DoNotOptimize(heights.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{count});
  state.counters["cells/s"] = benchmark::Counter(double(count) * side * side * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// 1024 x 1024, 32 cells across and 16 over the height range.
void BM_Cellular3D(benchmark::State& state) {
  const int32_t size = 1024;
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  std::vector<float> terrain(size_t{size} * size);
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x)
      terrain[size_t(y) * size + x] = 0.5f + 0.25f * std::sin(x * 0.01f) * std::cos(y * 0.013f);
  std::vector<float> heights, values(terrain.size());
  Cellular3DParameters p{};
  p.width = p.height = size;
  p.cell_scale = 32.0f;
  p.inset = 0.05f;
  p.extent_x = p.extent_y = p.extent_z = 1.0f;
  p.z_scale_numerator = 16.0f;
  p.z_scale_denominator = 32.0f;
  p.jitter_x = p.jitter_y = p.jitter_z = 0.8f;
  p.generator = 1;
  for (auto _ : state) {
    state.PauseTiming();
    heights = terrain;
    state.ResumeTiming();
    if (Cellular3D_Render(&queue, heights.data(), nullptr, values.data(), &p, nullptr) != 0)
      state.SkipWithError("Cellular3D_Render failed");
    benchmark::DoNotOptimize(heights.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{size} * size);
}

BENCHMARK(BM_StampInstancer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cellular3D)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
