// FlowSimulation and ColorTransportSimulation on a 1024 x 1024 field: one
// particle per cell (1,048,576 traces, 262,144 of them long).
//
// BM_FlowBatches: the batches of walks and folds alone on a prepared node
// (pit filling, seeding and shuffles done once before), the engine
// (reference:0) beside the plain loop of bench/reference/ (reference:1) on
// the same filled heights, particles and direction table; the flow and the
// fed-back heights of both must agree byte for byte. BM_ColorTransportBatches:
// the same for the colour walks and blends, with shorter long traces
// (colour_pair_record); the raised heights agree byte for byte, the channels
// to rounding (the deposits are float sums in thread order).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <omp.h>

#include "bench/reference/flow_reference.hpp"
#include "device/mt19937_shuffle.hpp"
#include "bench/reference/color_transport_reference.hpp"
#include "flow/color_transport.hpp"
#include "flow/flow.hpp"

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

void* cpu_queue() {
  static void* queue = CreateSyclQueue("cpu", &quiet_callbacks());
  return queue;
}

std::vector<flow_reference::Vec2> plain(const std::vector<sycl::float2>& v) {
  std::vector<flow_reference::Vec2> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = {v[i].x(), v[i].y()};
  return out;
}

constexpr int kPairSize = 1024;

void copy_image(sycl::queue& q, flow::FloatBuffer& from, flow::FloatBuffer& to) {
  q.submit([&](sycl::handler& h) {
    sycl::accessor in{from, h, sycl::read_only};
    sycl::accessor out{to, h, sycl::write_only, sycl::no_init};
    h.parallel_for(from.get_range(), [=](sycl::id<2> c) { out[c] = in[c]; });
  });
}

bool same_bytes(flow::FloatBuffer& image, const std::vector<float>& expected) {
  sycl::host_accessor in{image, sycl::read_only};
  return std::memcmp(in.get_pointer(), expected.data(), expected.size() * sizeof(float)) == 0;
}

// What a node of either kind walks after its pit filling: the filled heights,
// the particles, the direction table and the batches, and the reference's
// copies of them.
struct Walks {
  flow::FloatBuffer filled{sycl::range<2>(kPairSize, kPairSize)};
  // The particles in walk order (flow::sort_walks) and their indices in the
  // shuffled list, walked so by the engine and the reference alike.
  std::vector<sycl::float2> particles;
  std::vector<uint32_t> indices;
  std::vector<sycl::float2> table;
  std::vector<flow::Batch> batches;
  flow::TraceBudget budget{};
  std::optional<flow::ParticleBuffer> particle_buffer;
  std::optional<flow::WalkIndexBuffer> index_buffer;
  std::optional<flow::DirectionBuffer> direction_buffer;
  std::vector<float> filled_heights;
  std::vector<flow_reference::Vec2> starts, directions;
  std::vector<flow_reference::Batch> plain_batches;

  template <typename Node>
  void prepare(Node& node, int32_t width, float length, uint32_t seed) {
    node.copy_heights();
    node.fill_pits();
    copy_image(node.queue, node.work_height, filled);
    particles = flow::seed_particles(node.seed_probability, node.size, seed);
    mt19937_shuffle(std::span<sycl::float2>(particles), seed);
    table = flow::direction_table(seed);
    budget = flow::trace_budget(width, length);
    batches = flow::batch_schedule(static_cast<uint32_t>(particles.size()), node.size.size(), budget);
    sycl::host_accessor in{filled, sycl::read_only};
    filled_heights.assign(in.get_pointer(), in.get_pointer() + node.size.size());
    indices = flow::sort_walks(particles, node.size, batches);
    particle_buffer.emplace(particles.data(), sycl::range<1>(particles.size()));
    index_buffer.emplace(indices.data(), sycl::range<1>(indices.size()));
    direction_buffer.emplace(table.data(), sycl::range<1>(table.size()));
    starts = plain(particles);
    directions = plain(table);
    for (const flow::Batch& b : batches) plain_batches.push_back({b.start, b.short_count, b.long_count, b.norm});
  }
};

// A flow node after its pit filling and the reference's arrays.
struct FlowPair {
  std::vector<float> heights = terrain(kPairSize);
  std::vector<float> flow = std::vector<float>(heights.size());
  FlowParameters p = test_records::flow_defaults(kPairSize, kPairSize);
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  HostCallbacks unit = quiet_callbacks();
  NodeCall call{q, quiet_callbacks(), unit};
  flow::Flow node{call, p, heights.data(), flow.data(), nullptr};
  Walks walks;
  std::vector<float> reference_heights, reference_flow = std::vector<float>(heights.size());
  std::vector<uint32_t> visits = std::vector<uint32_t>(heights.size());

  FlowPair() { walks.prepare(node, p.width, p.length, p.seed); }

  // Both start from the filled heights and a cleared flow image.
  void engine() {
    copy_image(q, walks.filled, node.work_height);
    node.clear_flow();
    const float feedback = p.strength * 1e-5f;
    for (const flow::Batch& b : walks.batches) {
      if (b.short_count > 0)
        node.flow(*walks.particle_buffer, *walks.index_buffer, b.start, b.short_count,
                  flow::short_trace_steps, node.work_height, node.batch_flow,
                  *walks.direction_buffer);
      node.flow(*walks.particle_buffer, *walks.index_buffer, b.start + b.short_count, b.long_count,
                walks.budget.long_max_steps, node.work_height, node.batch_flow,
                *walks.direction_buffer);
      node.accumulate(b.norm, feedback);
    }
    q.wait();
  }
  void reference() {
    reference_heights = walks.filled_heights;
    std::fill(reference_flow.begin(), reference_flow.end(), 0.0f);
    const flow_reference::Fields f{kPairSize, kPairSize, reference_heights.data(), reference_flow.data(),
                                   visits.data()};
    flow_reference::run_batches(f, walks.starts.data(), walks.indices.data(), walks.directions.data(),
                                walks.plain_batches.data(), static_cast<int32_t>(walks.plain_batches.size()),
                                p.seed, flow::short_trace_steps, walks.budget.long_max_steps, p.strength * 1e-5f);
  }
  // Visit counts are exact in any order: every byte agrees.
  const char* disagreement() {
    return same_bytes(node.flow_out, reference_flow) && same_bytes(node.work_height, reference_heights)
               ? nullptr
               : "the reference loop and the engine disagree";
  }
};

constexpr float kStartColour[3] = {0.25f, 0.5f, 0.75f};

// The pair's record: long traces of a thirty-second of the field's width (34
// steps, stuck limit 6) instead of the whole width, with the same mix of
// 262,144 long and 786,432 short traces. At full length an iteration took
// ~14 s at one thread; this keeps it between one and two seconds, so the pair
// can be timed at every thread count.
ColorTransportParameters colour_pair_record() {
  ColorTransportParameters p = test_records::color_transport_defaults(kPairSize, kPairSize);
  p.length = 0.03125f;
  return p;
}

// A colour transport node after its pit filling and the reference's arrays.
struct ColourPair {
  std::vector<float> heights = terrain(kPairSize);
  std::vector<float> colour[3] = {std::vector<float>(heights.size()), std::vector<float>(heights.size()),
                                  std::vector<float>(heights.size())};
  ColorTransportParameters p = colour_pair_record();
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  HostCallbacks unit = quiet_callbacks();
  NodeCall call{q, quiet_callbacks(), unit};
  color_transport::ColorTransport node{call,
                                       p,
                                       heights.data(),
                                       colour[0].data(),
                                       colour[1].data(),
                                       colour[2].data(),
                                       nullptr,
                                       nullptr};
  Walks walks;
  std::vector<float> reference_heights, reference_colour[3];
  std::vector<uint64_t> reference_deposits;

  ColourPair() {
    walks.prepare(node, p.width, p.length, p.seed);
    reference_deposits.assign(2 * heights.size(), 0);
  }

  // Both start from the filled heights and the starting colours.
  void engine() {
    copy_image(q, walks.filled, node.work_height);
    flow::FloatBuffer* channels[3] = {&node.channel0, &node.channel1, &node.channel2};
    for (int ch = 0; ch < 3; ++ch) {
      q.submit([&](sycl::handler& h) {
        sycl::accessor out{*channels[ch], h, sycl::write_only, sycl::no_init};
        const float v = kStartColour[ch];
        h.parallel_for(node.size, [=](sycl::id<2> c) { out[c] = v; });
      });
    }
    node.clear_deposits();
    const float b = color_transport::own_colour_weight(p.intensity);
    const float height_step = p.strength * 1e-5f;
    for (const flow::Batch& batch : walks.batches) {
      if (batch.short_count > 0)
        node.color_transport_full(*walks.particle_buffer, *walks.index_buffer, batch.start,
                                  batch.short_count, walks.budget.short_steps, node.work_height,
                                  node.channel0, node.channel1, node.channel2, node.deposits,
                                  *walks.direction_buffer, node.mask);
      node.color_transport_full(*walks.particle_buffer, *walks.index_buffer,
                                batch.start + batch.short_count, batch.long_count,
                                walks.budget.long_steps, node.work_height, node.channel0,
                                node.channel1, node.channel2, node.deposits,
                                *walks.direction_buffer, node.mask);
      node.blend(batch.norm, b, p.blend, height_step);
    }
    q.wait();
  }
  void reference() {
    reference_heights = walks.filled_heights;
    for (int ch = 0; ch < 3; ++ch) reference_colour[ch].assign(heights.size(), kStartColour[ch]);
    const color_transport_reference::Fields f{
        kPairSize,
        kPairSize,
        reference_heights.data(),
        {reference_colour[0].data(), reference_colour[1].data(), reference_colour[2].data()},
        reference_deposits.data()};
    const color_transport_reference::Constants k{
        p.seed,
        walks.budget.short_steps,
        walks.budget.long_steps,
        color_transport::pickup_distance(p.distance, p.height),
        color_transport::own_colour_weight(p.intensity),
        p.blend,
        p.strength * 1e-5f};
    color_transport_reference::run_batches(f, walks.starts.data(), walks.indices.data(),
                                           walks.directions.data(), walks.plain_batches.data(),
                                           static_cast<int32_t>(walks.plain_batches.size()), k);
  }
  // The visit counts, and so the raised heights, are exact in any order and
  // agree byte for byte. The colour deposits are float sums in the order the
  // threads add them, in both; the channels must agree within kColourTolerance.
  static constexpr float kColourTolerance = 1e-5f;
  const char* disagreement() {
    if (!same_bytes(node.work_height, reference_heights)) return "the heights of the reference loop and the engine disagree";
    flow::FloatBuffer* channels[3] = {&node.channel0, &node.channel1, &node.channel2};
    for (int ch = 0; ch < 3; ++ch) {
      sycl::host_accessor in{*channels[ch], sycl::read_only};
      for (size_t c = 0; c < heights.size(); ++c)
        if (!(std::fabs(in.get_pointer()[c] - reference_colour[ch][c]) <= kColourTolerance))
          return "the colours of the reference loop and the engine disagree";
    }
    return nullptr;
  }
};

template <typename Pair>
void run_pair(benchmark::State& state) {
  Pair pair;
  pair.engine();
  pair.reference();
  if (const char* message = pair.disagreement()) state.SkipWithError(message);
  const bool run_reference = state.range(0) != 0;
  for (auto _ : state) run_reference ? pair.reference() : pair.engine();
  state.counters["traces_per_second"] = benchmark::Counter(
      static_cast<double>(pair.walks.particles.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = omp_get_max_threads();
}

void BM_FlowBatches(benchmark::State& state) { run_pair<FlowPair>(state); }
BENCHMARK(BM_FlowBatches)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColorTransportBatches(benchmark::State& state) { run_pair<ColourPair>(state); }
BENCHMARK(BM_ColorTransportBatches)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_FlowSimulation)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColorTransportSimulation)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
