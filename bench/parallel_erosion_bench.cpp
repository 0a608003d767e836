// ParallelErosionSimulation on a 1024 x 1024 field with host-like parameters.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "parallel_erosion/parallel_erosion.hpp"
#include "resampling/pyramid.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/parallel_erosion.h"

namespace {

ParallelErosionParameters host_like_parameters(int size) {
  ParallelErosionParameters p = test_records::erosion_defaults(size, size);
  p.horizontal_size = 1024.0f;
  p.feature_size = 256.0f;
  p.duration = 50.0f;
  p.seed = 1u;
  return p;
}

std::vector<float> terrain(int size) {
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

// Particles spawned over the whole pyramid (uniform spawns).
double particles_per_call(const ParallelErosionParameters& record) {
  namespace pe = parallel_erosion;
  const float feature = pe::soft_limit_feature_size(record.feature_size, record.horizontal_size);
  const float a = pe::level_argument(record.width, record.horizontal_size, feature);
  sycl::range<2> size(static_cast<std::size_t>(record.height), static_cast<std::size_t>(record.width));
  const auto plan =
      resampling::PyramidPlan::from_level_argument(a, size, resampling::OneCellLevel::halves_to_empty);
  double total = 0.0;
  for (int depth = 0; depth < plan.levels; ++depth) {
    const int run_index = plan.planned_levels() - 1 - depth;
    total += double(pe::level_iterations(run_index, plan.fraction, record.duration)) *
             double(pe::particle_count(size));
    size = sycl::range<2>(size[0] >> 1, size[1] >> 1);
  }
  return total;
}

// The argument is the thread count (0: as OMP_NUM_THREADS says).
void BM_ParallelErosionSimulation(benchmark::State& state) {
  const int size = 1024;
  const int saved_threads = omp_get_max_threads();
  if (state.range(0) > 0) omp_set_num_threads(static_cast<int>(state.range(0)));
  const ParallelErosionParameters p = host_like_parameters(size);
  const std::vector<float> input = terrain(size);
  std::vector<float> heights, flow(input.size()), sediment(input.size()), eroded(input.size());
  const HostCallbacks& callbacks = quiet_callbacks();
  void* queue = CreateSyclQueue("cpu", &callbacks);
  if (queue == nullptr) {
    state.SkipWithError("no CPU queue");
    omp_set_num_threads(saved_threads);
    return;
  }
  // The runtime keeps freed storage for the next call: an untimed first call
  // puts every thread count in that steady state, rather than charging the
  // first count measured with the process's fresh pages.
  heights = input;
  if (ParallelErosionSimulation(queue, heights.data(), nullptr, flow.data(), sediment.data(), nullptr,
                                eroded.data(), &p, &callbacks) != 0)
    state.SkipWithError("erosion failed");
  for (auto _ : state) {
    state.PauseTiming();
    heights = input;
    state.ResumeTiming();
    const int status = ParallelErosionSimulation(queue, heights.data(), nullptr, flow.data(),
                                                 sediment.data(), nullptr, eroded.data(), &p,
                                                 &callbacks);
    if (status != 0) state.SkipWithError("erosion failed");
    benchmark::DoNotOptimize(heights.data());
  }
  DestroySyclQueue(queue);
  omp_set_num_threads(saved_threads);
  state.counters["particles"] = particles_per_call(p);
  state.counters["particles_per_second"] =
      benchmark::Counter(particles_per_call(p), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ParallelErosionSimulation)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
