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
//   threads           threads the step pairs ran on (OMP_NUM_THREADS; the
//                     runtime's workers and the reference's OpenMP alike)
//   instruction_set   the engine's kernel variant: 0 x86-64, 1 x86-64-v3
//                     (AVX2), 2 x86-64-v4 (AVX-512)
//
// The step pairs (reference:0 the engine, reference:1 the plain loop of
// bench/reference/) each check first that both give the same bytes.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <omp.h>

#include "bench/reference/shaper_reference.hpp"
#include "bench/reference/thermal_reference.hpp"
#include "device/kernel_variants.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "thermal/thermal.hpp"
#include "thermal/thermal_shaper.hpp"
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

// ---- one step against the plain reference loop ---------------------------

thermal_reference::StepConstants reference_constants(const thermal::StepValues& v) {
  return thermal_reference::StepConstants{v.height_scale, v.reciprocal, v.talus_threshold,
                                          v.drop_threshold, v.k1, v.k2, v.weathering_rate,
                                          v.removal_strength};
}

// A 1024 x 1024 top level (no masks) over the default terrain with a loose
// layer, and the same arrays for the reference loop.
struct StepPair {
  sycl::queue& queue = *static_cast<sycl::queue*>(cpu_queue());
  const sycl::range<2> size{kSize, kSize};
  std::vector<float> heights = default_terrain();
  std::vector<float> loose = start_loose(heights.size());
  thermal::LaplacianLevel level{thermal::Buffer(size), thermal::Buffer(size), thermal::Buffer(size),
                                thermal::Buffer(sycl::range<2>(1, 1)),
                                thermal::Buffer(sycl::range<2>(1, 1)), queue};
  thermal::Buffer tilt_x{size}, tilt_y{size};
  thermal::StepValues values;
  // The reference's arrays: heights, loose, loosened, drop sum, next heights,
  // next loose layer, tilt x, tilt y.
  std::vector<std::vector<float>> arrays =
      std::vector<std::vector<float>>(8, std::vector<float>(size_t{kSize} * kSize));

  StepPair() {
    copy_into(level.heights, heights);
    copy_into(level.loose, loose);
    values = thermal::step_values_for(thermal_parameters(1.0f, 0.1f), level);
    arrays[0] = heights;
    arrays[1] = loose;
  }

  static std::vector<float> start_loose(size_t cells) {
    std::vector<float> v(cells);
    for (size_t i = 0; i < cells; ++i) v[i] = static_cast<float>(i % 7) * 0.25f;
    return v;
  }

  void copy_into(thermal::Buffer& buffer, const std::vector<float>& from) {
    sycl::host_accessor out{buffer, sycl::write_only};
    std::memcpy(out.get_pointer(), from.data(), from.size() * sizeof(float));
  }

  thermal_reference::Fields fields() {
    return thermal_reference::Fields{kSize,            kSize,            arrays[0].data(),
                                     arrays[1].data(), arrays[2].data(), arrays[3].data(),
                                     arrays[4].data(), arrays[5].data()};
  }

  void engine_main() {
    thermal::run_main_step(queue, level, values);
    queue.wait();
  }
  void reference_main() { thermal_reference::main_step(fields(), reference_constants(values)); }
  void engine_finishing() {
    thermal::run_finishing_step(queue, level, tilt_x, tilt_y, values);
    queue.wait();
  }
  void reference_finishing() {
    thermal_reference::finishing_step(fields(), arrays[6].data(), arrays[7].data(),
                                      reference_constants(values));
  }

  // Whether every array the step writes holds the same bytes in both.
  bool agree(bool finishing) {
    thermal::Buffer* engine[] = {&level.loose,        &level.loosened,   &level.drop_sum,
                                 &level.next_heights, &level.next_loose, &tilt_x,
                                 &tilt_y};
    const int compared = finishing ? 7 : 5;
    for (int a = 0; a < compared; ++a) {
      sycl::host_accessor in{*engine[a], sycl::read_only};
      const std::vector<float>& expected = arrays[a + 1];
      if (std::memcmp(in.get_pointer(), expected.data(), expected.size() * sizeof(float)) != 0)
        return false;
    }
    return true;
  }
};

void add_step_counters(benchmark::State& state) {
  const double step_bytes = double(kSize) * kSize * kMainStepBytesPerCell;
  state.counters["step_GBps"] =
      benchmark::Counter(step_bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = omp_get_max_threads();
  state.counters["instruction_set"] = static_cast<int>(kernel_variants::kernel_instruction_set());
}

// One step of the engine (reference:0) or of the plain loop (reference:1),
// both from the same heights and loose layer; the first step of each must
// agree bit for bit.
void run_step_pair(benchmark::State& state, void (StepPair::*engine)(),
                   void (StepPair::*reference)(), bool finishing) {
  const bool run_reference = state.range(0) != 0;
  StepPair pair;
  (pair.*engine)();
  (pair.*reference)();
  if (!pair.agree(finishing)) state.SkipWithError("the reference loop and the engine disagree");
  for (auto _ : state) (pair.*(run_reference ? reference : engine))();
  add_step_counters(state);
}

void BM_ThermalMainStep(benchmark::State& state) {
  run_step_pair(state, &StepPair::engine_main, &StepPair::reference_main, false);
}
BENCHMARK(BM_ThermalMainStep)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The finishing step (top level, late steps).
void BM_ThermalFinishingStep(benchmark::State& state) {
  run_step_pair(state, &StepPair::engine_finishing, &StepPair::reference_finishing, true);
}
BENCHMARK(BM_ThermalFinishingStep)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// One lowering pass of the shaper over the 1024 x 1024 terrain: the engine
// (reference:0) or the plain loop (reference:1), after one run of each that
// must give the same bytes.
void BM_ShaperPass(benchmark::State& state) {
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  const std::vector<float> input = default_terrain();
  const size_t cells = input.size();
  float* src = sycl::malloc_shared<float>(cells, q);
  float* dst = sycl::malloc_shared<float>(cells, q);
  std::memcpy(src, input.data(), cells * sizeof(float));
  const thermal_shaper::ShapingPass engine{src, dst, nullptr, {int32_t(kSize), int32_t(kSize)}, 8.0f, 1.5f, 0.125f, 0.5f};
  std::vector<float> reference_out(cells);
  const shaper_reference::Pass reference{int(kSize), int(kSize), input.data(), reference_out.data(),
                                         8.0f, 1.5f, 0.125f, 0.5f};
  thermal_shaper::run_shaping_pass(q, engine);
  q.wait();
  shaper_reference::pass(reference);
  if (std::memcmp(dst, reference_out.data(), cells * sizeof(float)) != 0)
    state.SkipWithError("the reference loop and the engine disagree");
  const bool run_reference = state.range(0) != 0;
  for (auto _ : state) {
    if (run_reference) {
      shaper_reference::pass(reference);
    } else {
      thermal_shaper::run_shaping_pass(q, engine);
      q.wait();
    }
  }
  state.counters["threads"] = omp_get_max_threads();
  sycl::free(src, q);
  sycl::free(dst, q);
}
BENCHMARK(BM_ShaperPass)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
