// ParallelErosionSimulation on a 1024 x 1024 field with host-like parameters,
// and its shaping pass beside a plain loop of the same work.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/reference/erosion_shaping_reference.hpp"
#include "device/callbacks.hpp"
#include "device/node_call.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "resampling/pyramid.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/parallel_erosion.h"

namespace {

// Times a whole erosion call at several thread counts, and its shaping pass alone beside a plain
// loop. One synthetic terrain and one parameter record, both fixed, feed the two benchmarks, so
// each run starts from the same field. The first benchmark creates and destroys its own queue,
// changes the OpenMP thread count and puts it back, and derives its particle counter from the
// engine's level planning. The second holds the same state twice, in SYCL buffers and in plain
// vectors, and times one side only after a pass of each has given equal bytes.
ParallelErosionParameters host_like_parameters(int size) {
  ParallelErosionParameters p = test_records::erosion_defaults(size, size);
  p.horizontal_size = 1024.0f;
  p.feature_size = 256.0f;
  p.duration = 50.0f;
  p.seed = 1u;
  return p;
}

// Sums slow and fast waves over a ramp in y, with no random input, so a given size gives the same
// field on each call. Coordinates are fractions of the size: at 1024 the last is 1023/1024, and
// the first sample is 5, as only the final cosine is nonzero there.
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
    // Depth 0 is the full-size level and takes the highest index: with five planned levels, depths
    // 0, 1 and 2 give 4, 3 and 2. Counting down from planned_levels() keeps that numbering even if
    // plan.levels is smaller.
    const int run_index = plan.planned_levels() - 1 - depth;
    total += double(pe::level_iterations(run_index, plan.fraction, record.duration)) *
             double(pe::particle_count(size));
    // Each side halves, rounding down, so 1024 goes to 512 and an odd 5 to 2. This must follow the
    // sum, which needs the current level's size.
    size = sycl::range<2>(size[0] >> 1, size[1] >> 1);
  }
  return total;
}

// The argument is the thread count (0: as OMP_NUM_THREADS says).
void BM_ParallelErosionSimulation(benchmark::State& state) {
  const int size = 1024;
  // The thread count outlives this function, so it is saved here and restored on both ways out;
  // otherwise later benchmarks would inherit it.
  const int saved_threads = omp_get_max_threads();
  if (state.range(0) > 0) omp_set_num_threads(static_cast<int>(state.range(0)));
  const ParallelErosionParameters p = host_like_parameters(size);
  const std::vector<float> input = terrain(size);
  // heights gets its storage from the first assignment below; later assignments of the same length
  // reuse it.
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
  // SkipWithError does not leave the function. After a failure here the timing loop runs no
  // iterations and control still reaches the queue's destruction and the thread count's
  // restoration.
  if (ParallelErosionSimulation(queue, heights.data(), nullptr, flow.data(), sediment.data(), nullptr,
                                eroded.data(), &p, &callbacks) != 0)
    state.SkipWithError("erosion failed");
  for (auto _ : state) {
    // The erosion works on heights in place, so each iteration needs the terrain again; the copy
    // stays off the clock.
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
  // The counter takes the particles of one call; the library multiplies by the iterations and
  // divides by the elapsed time. A call of 0.05 s therefore reports 20 times the per-call count.
  state.counters["particles_per_second"] =
      benchmark::Counter(particles_per_call(p), benchmark::Counter::kIsIterationInvariantRate);
}

// Wall time is what shows the gain from more threads: the default CPU time covers the main thread
// and leaves out the workers.
BENCHMARK(BM_ParallelErosionSimulation)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shaping pass (no seed mask) of the engine (reference:0) or of the
// plain loop (reference:1) on the benchmark's terrain at 1024 x 1024; the
// first pass of each must agree bit for bit.
struct ShapePair {
  static constexpr int size = 1024;
  const ParallelErosionParameters record = host_like_parameters(size);
  const sycl::range<2> range{size, size};
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  HostCallbacks callbacks = default_host_callbacks;
  // Members initialise in declaration order: heights must precede the arrays that take its size,
  // and record must precede node, which is built from it in the constructor.
  std::vector<float> heights = terrain(size);
  std::vector<float> eroded = std::vector<float>(heights.size(), 0.0f);
  std::vector<float> delta = std::vector<float>(heights.size(), 0.0f);
  // The node's own level arrays; the pass works on the buffers below.
  std::vector<float> unused = std::vector<float>(heights.size(), 0.0f);
  // Declared after the queue, callbacks and unused array it is built on, so it is destroyed before
  // them.
  std::unique_ptr<parallel_erosion::ParallelErosion> node;
  parallel_erosion::FloatBuffer engine_heights{range}, flow{range}, engine_delta{range}, mask{range},
      mask_next{range}, engine_eroded{range};
  erosion_reference::ShapeConstants constants{};

  ShapePair() {
    const NodeCall call{queue, callbacks, callbacks};
    node = std::make_unique<parallel_erosion::ParallelErosion>(call, record, unused.data(), nullptr, unused.data(),
                                                               unused.data(), unused.data());
    // The pass is called on its own here, so the level's strength and spread are set by hand. This
    // must come before constants is filled, since the plain loop's copies are read back from the
    // context.
    node->context.level_shaping = record.shaping_strength;
    node->context.level_spread = 1.0f;
    constants = {parallel_erosion::cell_size(record.horizontal_size, record.vertical_scale, range[1]),
                 record.shaping_blend, node->context.level_spread, node->context.level_shaping};
    copy_into(engine_heights, heights);
    copy_into(engine_eroded, eroded);
    copy_into(engine_delta, delta);
  }

  // The vector must hold as many floats as the buffer. The accessor lives only until the return,
  // which releases the buffer for the kernels that use it next.
  static void copy_into(parallel_erosion::FloatBuffer& buffer, const std::vector<float>& from) {
    sycl::host_accessor out{buffer, sycl::write_only};
    std::memcpy(out.get_pointer(), from.data(), from.size() * sizeof(float));
  }
  // Compares bytes, not values: 0.0 and -0.0 differ, while NaNs with the same bits match.
  static bool same_bytes(parallel_erosion::FloatBuffer& buffer, const std::vector<float>& expected) {
    sycl::host_accessor in{buffer, sycl::read_only};
    return std::memcmp(in.get_pointer(), expected.data(), expected.size() * sizeof(float)) == 0;
  }

  void engine() {
    node->shape<false>(engine_heights, flow, engine_delta, mask, mask_next, engine_eroded);
    // Without the wait an iteration could end with submitted work still running, and the timing
    // would miss it.
    queue.wait();
  }
  void reference() { erosion_reference::shape(size, size, heights.data(), delta.data(), eroded.data(), constants); }
  // Meaningful only when both sides have run the same number of passes, since each pass updates
  // its own side's arrays in place.
  bool agree() {
    return same_bytes(engine_heights, heights) && same_bytes(engine_eroded, eroded) &&
           same_bytes(engine_delta, delta);
  }
};

void BM_ErosionShaping(benchmark::State& state) {
  const bool run_reference = state.range(0) != 0;
  ShapePair pair;
  pair.engine();
  pair.reference();
  if (!pair.agree()) state.SkipWithError("the reference loop and the engine disagree");
  // Neither side is reset between iterations: each pass continues from the arrays the one before
  // left, beginning with those of the checking pass.
  for (auto _ : state) run_reference ? pair.reference() : pair.engine();
  state.counters["threads"] = omp_get_max_threads();
}

BENCHMARK(BM_ErosionShaping)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
