// Thermal erosion and the thermal shaper on 1024 x 1024, on the CPU device.
//
// Counters:
//   top_step_ms       wall time per step of the top level
//   step_GBps         memory traffic of a main step per second: 44 bytes a
//                     cell (weathering reads heights, loose and loosened and
//                     writes loose, loosened and the drop sum; the gather
//                     reads heights, loose and the drop sum and writes the
//                     next heights and loose layer)
//   machine_GBps      copy bandwidth of this machine through the same runtime,
//                     measured once in this run
//   bandwidth_share   step_GBps / machine_GBps
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "thermal/thermal.hpp"
#include "vantor/device.h"
#include "vantor/thermal.h"

namespace {

constexpr int kSize = 1024;
constexpr double kMainStepBytesPerCell = 44.0;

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

// ---- one main step against a plain loop of the same formulas -------------

// The main step written as two plain passes over arrays, in the engine's
// single-precision order: weathering and drop sums, then the gather. Rows go
// to the runtime's threads (one work-item a row), interior cells in a loop
// the compiler vectorises, border cells with clamps.
struct PlainStep {
  int rows, cols;
  thermal::StepValues v;
  std::vector<float> heights, loose, loosened, drop_sum, next_heights, next_loose;

  static float larger(float a, float b) {
    const float other = b != b ? a : b;
    return a > b ? a : other;
  }
  static float smaller(float a, float b) {
    const float other = b != b ? a : b;
    return a < b ? a : other;
  }
  static float positive(float x) { return x > 0.0f ? x : 0.0f; }

  // Weathering and the drop sum of cell (y, x) from its block; a
  // neighbour outside the field (inside false) adds no drop.
  [[gnu::always_inline]] void weather_cell(int y, int x, const float* b, const bool* inside) {
    const float UL = b[0], U = b[1], UR = b[2], L = b[3], C = b[4], R = b[5], DL = b[6], D = b[7], DR = b[8];
    const float curvature = C - ((((L + U) + D) + R) * 0.16666667f + (((UL + UR) + DL) + DR) * 0.083333336f);
    const float gx = (3.0f * ((UR + DR) - (UL + DL)) + 10.0f * (R - L)) * 0.03125f;
    const float gy = (3.0f * ((DL + DR) - (UL + UR)) + 10.0f * (D - U)) * 0.03125f;
    const float g = std::sqrt(gx * gx + gy * gy);
    const float diagonal = larger(larger(C - UL, C - UR), larger(C - DL, C - DR));
    const float orthogonal = larger(larger(C - U, C - L), larger(C - R, C - D));
    const float slope = larger(g, 0.7f * positive(larger(diagonal * 0.7071f, orthogonal)));
    const float s = slope * v.reciprocal, q = curvature * v.reciprocal;
    const float base = 1.0f - v.k1;
    const float f = q > 0.0f ? (base + 1.6f * v.k1) * (1.0f + (q * v.k1) * (13.0f * v.k1 + 7.0f)) : base;
    const float rate = s > v.talus_threshold ? base + v.k2 * (f * s - base) : 0.0f;
    const int c = y * cols + x;
    const float amount = smaller((rate * v.height_scale) * (v.weathering_rate * 0.0044f) *
                                     positive(1.0f - (loose[c] * 0.15f) * v.reciprocal),
                                 s * v.height_scale);
    loose[c] += amount;
    loosened[c] += amount;
    auto drop = [&](int k, float w) { return positive((inside[k] ? C - b[k] : 0.0f) * w); };
    float sum = 0.0f;
    sum += drop(0, 0.7071f);
    sum += drop(1, 1.0f);
    sum += drop(2, 0.7071f);
    sum += drop(3, 1.0f);
    sum += drop(5, 1.0f);
    sum += drop(6, 0.7071f);
    sum += drop(7, 1.0f);
    sum += drop(8, 0.7071f);
    drop_sum[c] = slope > v.drop_threshold ? sum : 0.0f;
  }

  void weather_row(int y) {
    const float* h = heights.data();
    auto edge = [&](int x) {
      const int u = y > 0 ? y - 1 : 0, d = y + 1 < rows ? y + 1 : rows - 1;
      const int l = x > 0 ? x - 1 : 0, r = x + 1 < cols ? x + 1 : cols - 1;
      const float b[9] = {h[u * cols + l], h[u * cols + x], h[u * cols + r], h[y * cols + l], h[y * cols + x],
                          h[y * cols + r], h[d * cols + l], h[d * cols + x], h[d * cols + r]};
      const bool up = y > 0, down = y + 1 < rows, left = x > 0, right = x + 1 < cols;
      const bool inside[9] = {up && left, up, up && right, left, true, right, down && left, down, down && right};
      weather_cell(y, x, b, inside);
    };
    if (y == 0 || y == rows - 1) {
      for (int x = 0; x < cols; ++x) edge(x);
      return;
    }
    edge(0);
    const bool all[9] = {true, true, true, true, true, true, true, true, true};
#pragma omp simd
    for (int x = 1; x < cols - 1; ++x) {
      const float* p = h + y * cols + x;
      const float b[9] = {p[-cols - 1], p[-cols], p[-cols + 1], p[-1], p[0], p[1], p[cols - 1], p[cols], p[cols + 1]};
      weather_cell(y, x, b, all);
    }
    if (cols > 1) edge(cols - 1);
  }

  void gather_row(int y) {
    const float* h = heights.data();
    const float* offered = drop_sum.data();
    const float* lying = loose.data();
    auto settle = [&](int c, float in) {
      const float delta = (in * (1.0f - v.removal_strength) + -smaller(lying[c], offered[c])) * 0.2f;
      next_heights[c] = h[c] + delta;
      next_loose[c] = lying[c] + delta;
    };
    if (y == 0 || y == rows - 1) {
      for (int x = 0; x < cols; ++x) settle(y * cols + x, 0.0f);
      return;
    }
    settle(y * cols, 0.0f);
#pragma omp simd
    for (int x = 1; x < cols - 1; ++x) {
      const int c = y * cols + x;
      const float z = h[c];
      float in = 0.0f;
      auto gather = [&](int n, float w) {
        const float d = positive((h[n] - z) * w);
        const float share = (d * smaller(lying[n], offered[n])) / offered[n];
        in += offered[n] > 0.0f ? share : 0.0f;
      };
      gather(c - cols - 1, 0.7071f);
      gather(c - 1, 1.0f);
      gather(c + cols - 1, 0.7071f);
      gather(c - cols, 1.0f);
      gather(c + cols, 1.0f);
      gather(c - cols + 1, 0.7071f);
      gather(c + 1, 1.0f);
      gather(c + cols + 1, 0.7071f);
      settle(c, in);
    }
    if (cols > 1) settle(y * cols + cols - 1, 0.0f);
  }

  void step(sycl::queue& q) {
    PlainStep* self = this;
    q.parallel_for(sycl::range<1>(rows), [=](sycl::id<1> y) { self->weather_row(static_cast<int>(y[0])); });
    q.parallel_for(sycl::range<1>(rows), [=](sycl::id<1> y) { self->gather_row(static_cast<int>(y[0])); });
    q.wait();
  }
};

// The engine's main step on a 1024 x 1024 top level (no masks) next to the
// plain loop; both start from the same heights and loose layer, and the
// first step of each must agree bit for bit.
void BM_ThermalMainStep(benchmark::State& state) {
  const bool plain = state.range(0) != 0;
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  const ThermalParameters p = thermal_parameters(1.0f, 0.1f);
  std::vector<float> heights = default_terrain(), loose(heights.size()), loosened(heights.size());
  for (size_t i = 0; i < loose.size(); ++i) loose[i] = static_cast<float>(i % 7) * 0.25f;
  const std::vector<float> start_loose = loose;
  const sycl::range<2> size(kSize, kSize);
  thermal::LaplacianLevel level(thermal::Buffer(heights.data(), size), thermal::Buffer(size),
                                thermal::Buffer(size), thermal::Buffer(sycl::range<2>(1, 1)),
                                thermal::Buffer(sycl::range<2>(1, 1)), q);
  q.submit([&](sycl::handler& h) {
    sycl::accessor out{level.loose, h, sycl::write_only};
    const float* from = start_loose.data();
    h.parallel_for(size, [=](sycl::id<2> i) { out[i] = from[i[0] * kSize + i[1]]; });
  });
  const thermal::StepValues v = thermal::step_values_for(p, level);
  PlainStep reference{kSize, kSize, v, heights, start_loose, std::vector<float>(heights.size()),
                      std::vector<float>(heights.size()), std::vector<float>(heights.size()),
                      std::vector<float>(heights.size())};

  thermal::run_main_step(q, level, v);
  reference.step(q);
  {
    sycl::host_accessor next{level.next_heights, sycl::read_only};
    if (std::memcmp(next.get_pointer(), reference.next_heights.data(), heights.size() * sizeof(float)) != 0)
      state.SkipWithError("the plain loop and the engine disagree");
  }
  for (auto _ : state) {
    if (plain) {
      reference.step(q);
    } else {
      thermal::run_main_step(q, level, v);
      q.wait();
    }
  }
  const double step_bytes = double(kSize) * kSize * kMainStepBytesPerCell;
  state.counters["step_GBps"] = benchmark::Counter(step_bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["machine_GBps"] = machine_bandwidth_bytes_per_second() / 1e9;
}
BENCHMARK(BM_ThermalMainStep)->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
