// DebrisSimulation: 10,000 rocks on a 1024 x 1024 field.
//
// BM_DebrisSimulation_Reference runs the plain loops of
// bench/reference/debris_reference.cpp on the same inputs and checks that all
// four arrays are the export's, byte for byte.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/reference/debris_reference.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/debris.h"

namespace {

// Times one debris run on a synthetic terrain, once through the exported call and once through the
// reference loops. Inputs turns the two benchmark arguments into a parameter record and a terrain,
// and Arrays holds the buffers that a run works on in place. The export benchmark needs a live
// queue around its loop. The reference benchmark first runs the export once, untimed, and keeps
// that result to compare with its own arrays after the loop.
std::vector<float> hilly_terrain(int size) {
  std::vector<float> h(static_cast<std::size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Both coordinates lie in [0, 1), so the hills keep their shape at any size: x = 512 of 1024
      // and x = 256 of 512 both give fx = 0.5.
      const float fx = static_cast<float>(x) / size, fy = static_cast<float>(y) / size;
      h[static_cast<std::size_t>(y) * size + x] =
          120.0f * std::sin(5.0f * fx) * std::cos(4.0f * fy) + 80.0f * fy +
          12.0f * std::sin(37.0f * fx + 11.0f * fy) + 5.0f * std::cos(71.0f * fy - 29.0f * fx);
    }
  }
  return h;
}

DebrisParameters bench_parameters(int size, uint32_t rocks) {
  DebrisParameters p = test_records::debris_defaults(static_cast<uint32_t>(size), static_cast<float>(size), rocks);
  p.max_size = 8.0f;  // up to 8 cells
  p.friction = 0.4f;
  p.bounce = 0.3f;
  return p;
}

// The four arrays of one call: heights from the terrain, the rest zero.
struct Arrays {
  std::vector<float> heights, ids, mask, trail;
  explicit Arrays(const std::vector<float>& terrain)
      : heights(terrain), ids(terrain.size()), mask(terrain.size()), trail(terrain.size()) {}
  bool operator==(const Arrays& o) const {
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      // The size test comes first so that memcmp cannot read past the shorter array. Comparing
      // bytes is stricter than comparing floats: 0.0f and -0.0f count as different.
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    return same(heights, o.heights) && same(ids, o.ids) && same(mask, o.mask) && same(trail, o.trail);
  }
};

// The record and terrain of a benchmark: range(0) cells a side, range(1) rocks.
struct Inputs {
  DebrisParameters params;
  std::vector<float> terrain;
  explicit Inputs(const benchmark::State& state)
      : params(bench_parameters(static_cast<int>(state.range(0)), static_cast<uint32_t>(state.range(1)))),
        terrain(hilly_terrain(static_cast<int>(state.range(0)))) {}
};

int run_export(void* queue, Arrays& a, const DebrisParameters& p) {
  return DebrisSimulation(queue, a.heights.data(), a.ids.data(), a.mask.data(), a.trail.data(), &p,
                          &quiet_callbacks());
}

void BM_DebrisSimulation(benchmark::State& state) {
  const Inputs in(state);
  Arrays a(in.terrain);
  void* queue = CreateSyclQueue("cpu", &quiet_callbacks());
  if (queue == nullptr) {
    state.SkipWithError("no CPU queue");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each run starts from the same terrain whatever the last one left in heights; the copy is
    // kept off the clock.
    a.heights = in.terrain;
    state.ResumeTiming();
    if (run_export(queue, a, in.params) != 0) state.SkipWithError("debris failed");
    benchmark::DoNotOptimize(a.heights.data());
  }
  DestroySyclQueue(queue);
  // The rate flag multiplies by the iterations and divides by the elapsed time: 10,000 rocks at 5
  // ms an iteration show as 2,000,000 per second.
  state.counters["rocks_per_second"] =
      benchmark::Counter(in.params.particle_count, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DebrisSimulation)->Args({1024, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebrisSimulation_Reference(benchmark::State& state) {
  const Inputs in(state);
  Arrays engine(in.terrain);
  void* queue = CreateSyclQueue("cpu", &quiet_callbacks());
  // A missing queue becomes status -1, so it shares the failure exit below with a failed run.
  const int status = queue == nullptr ? -1 : run_export(queue, engine, in.params);
  if (queue != nullptr) DestroySyclQueue(queue);
  if (status != 0) {
    state.SkipWithError("the export failed");
    return;
  }
  Arrays a(in.terrain);
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh arrays put back the terrain and clear the other three, so every iteration repeats the
    // export's starting state.
    a = Arrays(in.terrain);
    state.ResumeTiming();
    debris_reference::simulate(in.params, a.heights.data(), a.ids.data(), a.mask.data(), a.trail.data());
    benchmark::DoNotOptimize(a.heights.data());
  }
  // Here a holds the last iteration's result.
  if (!(a == engine)) state.SkipWithError("the reference's arrays differ from the export's");
  state.counters["rocks_per_second"] =
      benchmark::Counter(in.params.particle_count, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DebrisSimulation_Reference)->Args({1024, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
