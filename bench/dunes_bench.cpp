// Dunes on 512 x 512 on the CPU device: the whole node for a fixed number of
// iterations, and each kernel of an iteration on its own.
//
// Counters:
//   iteration_ms  wall time per simulation iteration of DuneSimulation
//   GBps          memory traffic a kernel must move (bytes_per_cell below:
//                 the arrays it reads and writes once) per second; compare
//                 with BM_CopySycl of the same run
//   threads       threads the pairs ran on (OMP_NUM_THREADS; the runtime's
//                 workers and the reference's OpenMP alike)
//
// The pairs (reference:0 the engine's kernel, reference:1 the plain loop of
// bench/reference/) each check first that both give the same bytes from the
// same fields.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bench/reference/dunes_reference.hpp"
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

// ---- kernels against the plain reference loops -------------------------

std::vector<float> copy_of(const arrakis::Field& field) {
  std::vector<float> values(field.count());
  cpu_queue().memcpy(values.data(), field.get(), values.size() * sizeof(float)).wait();
  return values;
}

bool same_bytes(const arrakis::Field& field, const std::vector<float>& expected) {
  const std::vector<float> values = copy_of(field);
  return std::memcmp(values.data(), expected.data(), values.size() * sizeof(float)) == 0;
}

// The Stage's fields as plain arrays for the reference loops, taken before
// any kernel of a pair runs. What a loop writes starts as NaN, so a cell it
// misses shows in the comparison.
struct Plain {
  explicit Plain(const Stage& s)
      : surface(copy_of(s.level.surface)),
        sand(copy_of(s.level.sand)),
        dir_x(copy_of(s.fields.wind_dir_x)),
        dir_y(copy_of(s.fields.wind_dir_y)),
        exposure(copy_of(s.fields.wind_exposure)),
        sand_delta(copy_of(s.level.sand_delta)) {}

  dunes_reference::Wind wind() const { return dunes_reference::Wind{kSide, kSide, dir_x.data(), dir_y.data()}; }

  std::vector<float> surface, sand, dir_x, dir_y, exposure, sand_delta;
  std::vector<float> walked_exposure = std::vector<float>(kCells, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> out = std::vector<float>(kCells, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> total = std::vector<float>(kCells, std::numeric_limits<float>::quiet_NaN());
};

// The engine's kernel (reference:0) or the plain loop (reference:1) on the
// same fields. One run of each comes first, and their outputs must agree:
// on the benchmark's threads, or on one thread for a kernel whose result
// depends on the order of its atomic adds.
template <class Engine, class Reference, class Agree>
void time_pair(benchmark::State& state, double bytes_per_cell, Engine engine, Reference reference, Agree agree,
               bool check_on_one_thread = false) {
  Stage stage;
  Plain plain(stage);
  const int threads = omp_get_max_threads();
  if (check_on_one_thread) omp_set_num_threads(1);
  engine(stage);
  cpu_queue().wait();
  reference(plain);
  omp_set_num_threads(threads);
  if (!agree(stage, plain)) state.SkipWithError("the reference loop and the engine disagree");
  const bool run_reference = state.range(0) != 0;
  for (auto _ : state) {
    if (run_reference) {
      reference(plain);
    } else {
      engine(stage);
      cpu_queue().wait();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_cell * kCells));
  state.counters["threads"] = omp_get_max_threads();
}

// surface and two directions in (the walk stays near the cell), exposure out
void BM_DuneWindExposure(benchmark::State& state) {
  const float unit_rise = arrakis::step_scalars(parameters(0.0f), kSide).unit_rise;
  time_pair(
      state, 16.0, [](Stage& s) { arrakis::compute_wind_exposure(cpu_queue(), s.level, s.fields, s.scalars); },
      [&](Plain& p) {
        dunes_reference::wind_exposure(p.wind(), p.surface.data(), unit_rise, p.walked_exposure.data());
      },
      [](Stage& s, Plain& p) { return same_bytes(s.fields.wind_exposure, p.walked_exposure); });
}
// sand, exposure, two directions in, sand_delta read and written. Each run
// adds the same deposits again: sand_delta is not cleared between runs. The
// deposits land in cell order on one thread and in no fixed order on more,
// in the engine and the plain loop alike: only the one-thread result is
// defined to the bit, so that is what is compared.
void BM_DuneLift(benchmark::State& state) {
  const float unit_rise = arrakis::step_scalars(parameters(0.0f), kSide).unit_rise;
  time_pair(
      state, 24.0, [](Stage& s) { arrakis::lift(cpu_queue(), s.level, s.fields, s.scalars, 0); },
      [&](Plain& p) {
        dunes_reference::lift(p.wind(), p.sand.data(), p.exposure.data(), unit_rise, 0, p.sand_delta.data());
      },
      [](Stage& s, Plain& p) { return same_bytes(s.level.sand_delta, p.sand_delta); }, true);
}
// surface, sand in, sand_delta read and written
void BM_DuneAvalancheSweep(benchmark::State& state) {
  const float threshold = arrakis::step_scalars(parameters(0.0f), kSide).talus_threshold;
  time_pair(
      state, 16.0, [](Stage& s) { arrakis::avalanche_sweep<false>(cpu_queue(), s.level, s.scalars.talus_threshold); },
      [&](Plain& p) {
        dunes_reference::avalanche_sweep(kSide, kSide, p.surface.data(), p.sand.data(), threshold, p.out.data(),
                                         p.total.data(), p.sand_delta.data());
      },
      [](Stage& s, Plain& p) {
        return same_bytes(s.level.spare_a, p.out) && same_bytes(s.level.spare_b, p.total) &&
               same_bytes(s.level.sand_delta, p.sand_delta);
      });
}
// the two closing sweeps: every lower neighbour gets a share, at half strength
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
BENCHMARK(BM_DuneWindExposure)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneLift)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneAvalancheSweep)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneAvalancheSweepNoThreshold)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuneApply)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
