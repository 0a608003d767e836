// Thermal erosion and the thermal shaper on 1024 x 1024, on the CPU device.
//
// Counters:
//   top_step_ms       wall time per step of the top level
//   step_GBps         memory traffic of a main step (72 bytes a cell: the
//                     streams the three kernels must read and write) per second
//   machine_GBps      copy bandwidth of this machine through the same runtime,
//                     measured once in this run
//   bandwidth_share   step_GBps / machine_GBps
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "thermal/thermal.hpp"
#include "vantor/device.h"
#include "vantor/thermal.h"

namespace {

constexpr int kSize = 1024;
constexpr double kMainStepBytesPerCell = 72.0;

const HostCallbacks& kQuiet = quiet_callbacks();

void* cpu_queue() {
  static void* queue = CreateSyclQueue("cpu", &kQuiet);
  return queue;
}

// Copy bandwidth (read + write bytes per second) of a 256 MiB device copy
// kernel, best of a few runs.
double machine_bandwidth_bytes_per_second() {
  static const double measured = [] {
    sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
    const size_t n = size_t{32} << 20;  // 32 Mi floats = 128 MiB per array
    float* from = sycl::malloc_device<float>(n, q);
    float* to = sycl::malloc_device<float>(n, q);
    q.fill(from, 1.0f, n).wait();
    q.fill(to, 0.0f, n).wait();
    double best = 0.0;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { to[i] = from[i]; }).wait();
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      best = std::max(best, 2.0 * n * sizeof(float) / seconds.count());
    }
    sycl::free(from, q);
    sycl::free(to, q);
    return best;
  }();
  return measured;
}

std::vector<float> default_terrain() {
  std::vector<float> heights(size_t{kSize} * kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      heights[static_cast<size_t>(y) * kSize + x] =
          200.0f * std::sin(0.011f * x) * std::cos(0.017f * y) + 40.0f * std::sin(0.13f * (x + y));
  return heights;
}

ThermalParameters thermal_parameters(float levels_argument_power, float duration) {
  ThermalParameters p = test_records::single_level_thermal(kSize, kSize, 1);
  p.duration = duration;
  p.talus_angle = 35.0f;
  // log2(width x level_scale / horizontal_size) = levels_argument_power
  p.level_scale = std::exp2(levels_argument_power);
  return p;
}

// `levels` levels (a whole level-count argument, so fraction 1).
void run_thermal(benchmark::State& state, int levels, float duration) {
  const int top_steps = thermal::level_steps(levels - 1, 1.0f, duration * 2560.0f);
  const std::vector<float> input = default_terrain();
  std::vector<float> heights, loose(input.size()), loosened(input.size());
  const ThermalParameters p = thermal_parameters(static_cast<float>(levels), duration);
  const double bandwidth = machine_bandwidth_bytes_per_second();
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    heights = input;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const int status = ThermalSimulation(cpu_queue(), heights.data(), loose.data(),
                                         loosened.data(), nullptr, nullptr, &p, &kQuiet);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) state.SkipWithError("ThermalSimulation failed");
  }
  if (state.iterations() == 0) return;
  const double seconds_per_step = seconds / (double(state.iterations()) * top_steps);
  const double step_bytes = double(kSize) * kSize * kMainStepBytesPerCell;
  state.counters["top_steps"] = top_steps;
  state.counters["top_step_ms"] = seconds_per_step * 1e3;
  state.counters["step_GBps"] = step_bytes / seconds_per_step / 1e9;
  state.counters["machine_GBps"] = bandwidth / 1e9;
  state.counters["bandwidth_share"] = step_bytes / seconds_per_step / bandwidth;
}

// The top level alone: 256 steps (duration 0.1), all main steps.
void BM_ThermalSimulation_TopLevelOnly(benchmark::State& state) {
  run_thermal(state, 1, 0.1f);
}
BENCHMARK(BM_ThermalSimulation_TopLevelOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Three levels (256^2, 512^2, 1024^2) with 304 top-level steps: the main,
// finishing and closing steps of the top level plus the coarse levels.
void BM_ThermalSimulation_ThreeLevels(benchmark::State& state) {
  run_thermal(state, 3, 0.15f);
}
BENCHMARK(BM_ThermalSimulation_ThreeLevels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ThermalShaper(benchmark::State& state) {
  const std::vector<float> input = default_terrain();
  std::vector<float> heights;
  ThermalShaperParameters p{};
  p.width = kSize;
  p.height = kSize;
  p.vertical_scale = 8.0f;  // log2(1024 / 8) = 7 levels
  p.horizontal_size = 1024.0f;
  p.level_scale = 1.0f;
  p.mix = 1.0f;
  p.strength = 0.5f;
  p.detail_gain = 1.0f;
  for (auto _ : state) {
    state.PauseTiming();
    heights = input;
    state.ResumeTiming();
    if (ThermalShaper_Process(cpu_queue(), heights.data(), nullptr, &p, &kQuiet) != 0)
      state.SkipWithError("ThermalShaper_Process failed");
  }
}
BENCHMARK(BM_ThermalShaper)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
