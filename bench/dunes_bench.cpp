// Dunes on 512 x 512 on the CPU device: the whole node for a fixed number of
// iterations, and each kernel of an iteration on its own.
//
// Counters:
//   iteration_ms  wall time per simulation iteration of DuneSimulation
//   GBps          memory traffic a kernel must move (bytes_per_cell below:
//                 the arrays it reads and writes once) per second; compare
//                 with BM_CopySycl of the same run
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <chrono>
#include <cmath>
#include <vector>

#include "dunes/dune_step.hpp"
#include "dunes/fast_blur.hpp"
#include "support/default_records.hpp"
#include "vantor/device.h"
#include "vantor/dunes.h"

namespace {

constexpr int kSide = 512;
constexpr int kIterations = 16;
constexpr std::size_t kCells = std::size_t{kSide} * kSide;

void* cpu_queue_handle() {
  static void* queue = CreateSyclQueue("cpu", nullptr);
  return queue;
}
sycl::queue& cpu_queue() { return *static_cast<sycl::queue*>(cpu_queue_handle()); }

// Rolling bedrock with a patchy sand layer, in the unit rise g = 1 record.
struct Terrain {
  std::vector<float> bedrock = std::vector<float>(kCells);
  std::vector<float> sand = std::vector<float>(kCells);
  Terrain() {
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        bedrock[y * kSide + x] = 6.0f * std::sin(0.011f * x) * std::cos(0.017f * y) + 2.0f * std::sin(0.13f * (x + y));
        sand[y * kSide + x] = 3.0f + 2.5f * std::sin(0.05f * x + 0.07f * y);
      }
  }
};

DuneParameters parameters(float duration) { return test_records::dune_defaults(kSide, kSide, duration); }

void BM_DuneSimulation(benchmark::State& state) {
  const Terrain input;
  std::vector<float> surface, sand, trails(kCells);
  const DuneParameters p = parameters(test_records::dune_duration_for_steps(kIterations));
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    surface = input.bedrock;
    sand = input.sand;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (DuneSimulation(cpu_queue_handle(), surface.data(), sand.data(), trails.data(), &p, nullptr) != 0)
      state.SkipWithError("DuneSimulation failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["iteration_ms"] = seconds * 1e3 / (double(state.iterations()) * kIterations);
}
BENCHMARK(BM_DuneSimulation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A level of the terrain and the step's temporaries, ready for one kernel.
struct Stage {
  Terrain terrain;
  std::vector<float> trails = std::vector<float>(kCells);
  arrakis::LaplacianLevel level{arrakis::Field(kSide, kSide, cpu_queue(), terrain.bedrock.data(), true, true),
                                arrakis::Field(kSide, kSide, cpu_queue(), terrain.sand.data(), true, true),
                                arrakis::Field(kSide, kSide, cpu_queue(), trails.data(), true, true), cpu_queue()};
  arrakis::StepFields fields{level.size, cpu_queue()};
  arrakis::StepScalars scalars = arrakis::step_scalars(parameters(0.0f), kSide);
  Stage() {
    arrakis::smooth_surface(cpu_queue(), level, fields);
    arrakis::compute_wind_directions(cpu_queue(), level, fields, scalars);
    arrakis::compute_wind_exposure(cpu_queue(), level, fields, scalars);
    cpu_queue().wait();
  }
};

template <class Launch>
void time_kernel(benchmark::State& state, double bytes_per_cell, Launch launch) {
  Stage stage;
  for (auto _ : state) {
    launch(stage);
    cpu_queue().wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_cell * kCells));
}

void BM_DuneBlurHalfPass(benchmark::State& state) {
  time_kernel(state, 8.0, [](Stage& s) {
    blur::detail::fastblur_half_pass<true, true>(cpu_queue(), s.level.surface.get(), s.fields.blur_scratch.get(),
                                                 kSide, arrakis::wind_blur_radius);
  });
}
void BM_DuneBlurHalfPassTransposed(benchmark::State& state) {
  time_kernel(state, 8.0, [](Stage& s) {
    blur::detail::fastblur_half_pass<true, false>(cpu_queue(), s.level.surface.get(), s.fields.blur_scratch.get(),
                                                  kSide, arrakis::wind_blur_radius);
  });
}
// smoothed surface in, two directions out
void BM_DuneWindDirections(benchmark::State& state) {
  time_kernel(state, 12.0, [](Stage& s) { arrakis::compute_wind_directions(cpu_queue(), s.level, s.fields, s.scalars); });
}
// surface and two directions in (the walk stays near the cell), exposure out
void BM_DuneWindExposure(benchmark::State& state) {
  time_kernel(state, 16.0, [](Stage& s) { arrakis::compute_wind_exposure(cpu_queue(), s.level, s.fields, s.scalars); });
}
// sand, exposure, two directions in, sand_delta read and written
void BM_DuneLift(benchmark::State& state) {
  time_kernel(state, 24.0, [](Stage& s) {
    arrakis::lift(cpu_queue(), s.level, s.fields, s.scalars, 0);
    arrakis::apply(cpu_queue(), s.level);
  });
}
// surface, sand in, sand_delta read and written
void BM_DuneAvalancheSweep(benchmark::State& state) {
  time_kernel(state, 16.0, [](Stage& s) { arrakis::avalanche_sweep<false>(cpu_queue(), s.level, s.scalars.talus_threshold); });
}
// the two closing sweeps: every lower neighbour gets a share (atomics)
void BM_DuneAvalancheSweepNoThreshold(benchmark::State& state) {
  time_kernel(state, 16.0, [](Stage& s) { arrakis::avalanche_sweep<true>(cpu_queue(), s.level, 0.0f); });
}
// sand, sand_delta, bedrock in; sand, surface, sand_delta out
void BM_DuneApply(benchmark::State& state) {
  time_kernel(state, 24.0, [](Stage& s) { arrakis::apply(cpu_queue(), s.level); });
}

BENCHMARK(BM_DuneBlurHalfPass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneBlurHalfPassTransposed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneWindDirections)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneWindExposure)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneLift)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneAvalancheSweep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneAvalancheSweepNoThreshold)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneApply)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
