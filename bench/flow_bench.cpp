// FlowSimulation and ColorTransportSimulation on a 1024 x 1024 field: one
// particle per cell (1,048,576 traces, 262,144 of them long).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/flow.h"

namespace {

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

template <typename Run>
void time_node(benchmark::State& state, Run run) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<float> heights = terrain(size);
  void* queue = CreateSyclQueue("cpu", &quiet_callbacks());
  if (queue == nullptr) {
    state.SkipWithError("no CPU queue");
    return;
  }
  for (auto _ : state) {
    if (run(queue, heights, size) != 0) state.SkipWithError("node failed");
  }
  DestroySyclQueue(queue);
  const double traces = static_cast<double>(size) * static_cast<double>(size);
  state.counters["traces_per_second"] =
      benchmark::Counter(traces, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FlowSimulation(benchmark::State& state) {
  std::vector<float> flow;
  time_node(state, [&](void* queue, const std::vector<float>& heights, int size) {
    flow.assign(heights.size(), 0.0f);
    const FlowParameters p = test_records::flow_defaults(size, size);
    return FlowSimulation(queue, heights.data(), flow.data(), nullptr, &p, &quiet_callbacks());
  });
}

void BM_ColorTransportSimulation(benchmark::State& state) {
  std::vector<float> c0, c1, c2;
  time_node(state, [&](void* queue, const std::vector<float>& heights, int size) {
    c0.assign(heights.size(), 0.25f);
    c1.assign(heights.size(), 0.5f);
    c2.assign(heights.size(), 0.75f);
    const ColorTransportParameters p = test_records::color_transport_defaults(size, size);
    return ColorTransportSimulation(queue, heights.data(), c0.data(), c1.data(), c2.data(), nullptr,
                                    nullptr, &p, &quiet_callbacks());
  });
}

BENCHMARK(BM_FlowSimulation)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColorTransportSimulation)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
