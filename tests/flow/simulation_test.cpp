// FlowSimulation and ColorTransportSimulation through their C exports.
#include <gtest/gtest.h>
#include <omp.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device/async_errors.hpp"
#include "support/default_records.hpp"
#include "support/guarded_array.hpp"
#include "support/recording_callbacks.hpp"
#include "flow/color_transport.hpp"
#include "flow/flow.hpp"
#include "flow_test_support.hpp"
#include "support/read_back.hpp"
#include "support/read_only_pages.hpp"
#include "support/suite_device.hpp"
#include "vantor/flow.h"

namespace {

// Checks the two simulation calls from the host's side: the status they return, the maps they
// write and the callbacks they make. Status 0 is a finished run, 1 a cancelled one, 2 a failed
// memory probe, and 3 a refused call or a device error. FlowExports takes its queue from
// CreateSyclQueue, while FlowOnEmulatedGpu swaps the device list and builds its own. Both record
// into the static TableA::log, so a test clears it between runs whose logs it judges separately.
// One test bypasses the exports and compares the pit filling of the two nodes directly.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

// Ridges and valleys with a few pits: enough relief for long traces.
std::vector<float> terrain(int w, int h) {
  return flow_test::field(w, h, [=](int x, int y) {
    // Positions are fractions of the field, so the relief stretches with the size: 64 and 1024
    // columns both span the same 5 radians of the main wave. Heights stay between -44 and 74.
    const float fx = static_cast<float>(x) / static_cast<float>(w);
    const float fy = static_cast<float>(y) / static_cast<float>(h);
    return 40.0f * std::sin(5.0f * fx) * std::cos(4.0f * fy) + 30.0f * fy +
           4.0f * std::sin(37.0f * fx + 11.0f * fy);
  });
}

FlowParameters flow_parameters(int w, int h) { return test_records::flow_defaults(w, h); }

ColorTransportParameters colour_parameters(int w, int h) {
  return test_records::color_transport_defaults(w, h);
}

// Gives a test a fresh queue and a callback table that writes to the shared log. The table is
// passed by address to the exports, so it lives in the fixture for as long as the queue does.
class FlowExports : public ::testing::Test {
 protected:
  void SetUp() override {
    TableA::log.clear();
    table_ = TableA::table();
    queue_ = CreateSyclQueue(suite_device_key(), &table_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null queue_.
    ASSERT_NE(queue_, nullptr);
    // Cleared a second time so that callbacks made while creating the queue do not count towards
    // the test's own log.
    TableA::log.clear();
  }
  void TearDown() override { DestroySyclQueue(queue_); }

  // Returns the export's status. The call receives bare pointers, so heights and flow must already
  // hold width x height values as given in p. A null seed_probability starts from every cell.
  int run_flow(const FlowParameters& p, const std::vector<float>& heights, std::vector<float>& flow,
               const float* seed_probability = nullptr) {
    return FlowSimulation(queue_, heights.data(), flow.data(), seed_probability, &p, &table_);
  }

  struct Channels {
    std::vector<float> c0, c1, c2;
  };
  // Three patterns that differ in direction, so mixed-up channels would show. Channel 0 has 8-wide
  // stripes of 0, 1, 2 (column 17 gives 2, column 24 is back at 0), channel 1 has 8-high bands of
  // 0 and 1, and channel 2 has diagonals from 0 to 1: cell (3, 4) gives 7 % 5 = 2, so 0.5.
  static Channels colour_tiles(int w, int h) {
    return Channels{flow_test::field(w, h, [](int x, int) { return float((x / 8) % 3); }),
                    flow_test::field(w, h, [](int, int y) { return float((y / 8) % 2); }),
                    flow_test::field(w, h, [](int x, int y) { return float((x + y) % 5) * 0.25f; })};
  }
  int run_colour(const ColorTransportParameters& p, const std::vector<float>& heights, Channels& c,
                 const float* seed_probability = nullptr, const float* mask = nullptr) {
    return ColorTransportSimulation(queue_, heights.data(), c.c0.data(), c.c1.data(), c.c2.data(),
                                    seed_probability, mask, &p, &table_);
  }

  CallbackLog& log() { return TableA::log; }

  HostCallbacks table_{};
  void* queue_ = nullptr;
};

// Each case spoils one argument of an otherwise good call, so a failure points at the check for
// that argument.
TEST_F(FlowExports, RefusedCallsAnswer3WithOneErrorLine) {
  std::vector<float> heights(16, 1.0f), flow(16), c0(16), c1(16), c2(16);
  const FlowParameters good = flow_parameters(4, 4);
  // Works on a copy, so one case's change does not leak into the next.
  auto flow_with = [&](auto change) {
    FlowParameters p = good;
    change(p);
    return p;
  };
  const struct {
    const char* name;
    void* queue;
    const float* heights;
    float* flow;
    FlowParameters record;
    // The record is held by value and cannot itself be missing, so this flag makes the call pass a
    // null pointer instead.
    bool null_record;
  } flow_cases[] = {
      {"queue", nullptr, heights.data(), flow.data(), good, false},
      {"heights", queue_, nullptr, flow.data(), good, false},
      {"flow", queue_, heights.data(), nullptr, good, false},
      {"record", queue_, heights.data(), flow.data(), good, true},
      {"width 0", queue_, heights.data(), flow.data(), flow_with([](auto& p) { p.width = 0; }), false},
      {"height -4", queue_, heights.data(), flow.data(), flow_with([](auto& p) { p.height = -4; }), false},
      {"NaN length", queue_, heights.data(), flow.data(), flow_with([](auto& p) { p.length = nan_value; }), false},
      {"infinite strength", queue_, heights.data(), flow.data(),
       flow_with([](auto& p) { p.strength = -inf_value; }), false},
  };
  for (const auto& c : flow_cases) {
    SCOPED_TRACE(c.name);
    // Without the clear, error lines from earlier cases would pile up and spoil the check for a
    // single refusal.
    log().clear();
    EXPECT_EQ(FlowSimulation(c.queue, c.heights, c.flow, nullptr, c.null_record ? nullptr : &c.record,
                             &table_),
              3);
    EXPECT_TRUE(is_refusal_log(log())) << testing::PrintToString(log().errors);
  }

  const ColorTransportParameters colour = colour_parameters(4, 4);
  auto colour_with = [&](auto change) {
    ColorTransportParameters p = colour;
    change(p);
    return p;
  };
  const struct {
    const char* name;
    const float* heights;
    float *c0, *c1, *c2;
    ColorTransportParameters record;
  } colour_cases[] = {
      {"heights", nullptr, c0.data(), c1.data(), c2.data(), colour},
      {"channel 0", heights.data(), nullptr, c1.data(), c2.data(), colour},
      {"channel 1", heights.data(), c0.data(), nullptr, c2.data(), colour},
      {"channel 2", heights.data(), c0.data(), c1.data(), nullptr, colour},
      {"width -1", heights.data(), c0.data(), c1.data(), c2.data(), colour_with([](auto& p) { p.width = -1; })},
      {"NaN intensity", heights.data(), c0.data(), c1.data(), c2.data(),
       colour_with([](auto& p) { p.intensity = nan_value; })},
      {"infinite blend", heights.data(), c0.data(), c1.data(), c2.data(),
       colour_with([](auto& p) { p.blend = inf_value; })},
      {"NaN distance", heights.data(), c0.data(), c1.data(), c2.data(),
       colour_with([](auto& p) { p.distance = nan_value; })},
  };
  for (const auto& c : colour_cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    EXPECT_EQ(ColorTransportSimulation(queue_, c.heights, c.c0, c.c1, c.c2, nullptr, nullptr,
                                       &c.record, &table_),
              3);
    EXPECT_TRUE(is_refusal_log(log())) << testing::PrintToString(log().errors);
  }
  // Two calls with one fault each: first a null queue with a good record, then the real queue with
  // a null record.
  for (void* queue : {static_cast<void*>(nullptr), queue_}) {
    log().clear();
    EXPECT_EQ(ColorTransportSimulation(queue, heights.data(), c0.data(), c1.data(), c2.data(),
                                       nullptr, nullptr, queue ? nullptr : &colour, &table_),
              3);
    EXPECT_TRUE(is_refusal_log(log())) << testing::PrintToString(log().errors);
  }
}

TEST_F(FlowExports, FlowMapOfACompleteRun) {
  const int w = 96, h = 80;
  const std::vector<float> heights = terrain(w, h);
  GuardedArray<float> flow(heights.size(), 5.0f);  // overwritten: the map is cleared first
  const FlowParameters p = flow_parameters(w, h);
  ASSERT_EQ(FlowSimulation(queue_, heights.data(), flow.data(), nullptr, &p, &table_), 0);
  EXPECT_TRUE(flow.guards_intact());
  EXPECT_TRUE(log().errors.empty());
  EXPECT_EQ(log().reserved, std::vector<std::uint64_t>{64u << 20});
  // Compares the two lists whole, so the same amounts must be given back in the same order as they
  // were reserved.
  EXPECT_EQ(log().released, log().reserved);
  ASSERT_FALSE(log().progress.empty());
  EXPECT_EQ(log().progress.front(), 0.0);
  EXPECT_GT(log().progress.back(), 90.0);
  float largest = 0.0f;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float f = flow[static_cast<std::size_t>(y) * w + x];
      ASSERT_GE(f, 0.0f);
      // The upper bound is strict: the map approaches 1 without reaching it.
      ASSERT_LT(f, 1.0f);
      // The last row and column are never visited.
      if (x == w - 1 || y == h - 1) {
        ASSERT_EQ(f, 0.0f);
      }
      largest = std::max(largest, f);
    }
  }
  // An empty map would pass the range checks above, so at least one cell must carry real flow.
  EXPECT_GT(largest, 0.1f);
}

TEST_F(FlowExports, FlowIsIdenticalAcrossRunsAndThreadCounts) {
  const int w = 600, h = 90;  // wide enough to fill pits
  const std::vector<float> heights = terrain(w, h);
  // Probabilities run from 0 to 1 in eighths: cell (4, 0) gives 0.5 and cell (8, 0) gives 1.
  std::vector<float> probability = flow_test::field(w, h, [](int x, int y) { return float((x + 2 * y) % 9) / 8.0f; });
  for (const float* map : {static_cast<const float*>(nullptr), static_cast<const float*>(probability.data())}) {
    SCOPED_TRACE(map ? "probability map" : "every cell");
    std::vector<float> first(heights.size()), second(heights.size()), single(heights.size());
    ASSERT_EQ(run_flow(flow_parameters(w, h), heights, first, map), 0);
    ASSERT_EQ(run_flow(flow_parameters(w, h), heights, second, map), 0);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int status = run_flow(flow_parameters(w, h), heights, single, map);
    // Restored before the status is asserted, because a failing ASSERT leaves the test at once and
    // would keep later tests on one thread.
    omp_set_num_threads(threads);
    ASSERT_EQ(status, 0);
    // Exact comparison without tolerance: a sum taken in another order could differ in its last
    // bits and would fail here. A NaN would fail too, as it is unequal to itself.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, single);
  }
}

// Builds both nodes over the same heights and runs just their first two steps, the copy and then
// the fill, so work_height can be compared before a walk changes it.
TEST_F(FlowExports, BothNodesFillPitsAlike) {
  const int w = 1024, h = 64;
  std::vector<float> heights = terrain(w, h);
  std::vector<float> flow(heights.size()), c0(heights.size()), c1(heights.size()), c2(heights.size());
  // Declared before the nodes, so it is destroyed after them.
  flow_test::NodeHarness harness;
  flow::Flow flow_node(harness.call(), flow_parameters(w, h), heights.data(), flow.data(), nullptr);
  color_transport::ColorTransport colour_node(harness.call(), colour_parameters(w, h), heights.data(),
                                              c0.data(), c1.data(), c2.data(), nullptr, nullptr);
  flow_node.copy_heights();
  flow_node.fill_pits();
  colour_node.copy_heights();
  colour_node.fill_pits();
  const std::vector<float> filled = read_back(flow_node.work_height);
  // Shows that the fill changed something. Otherwise two fills that did nothing would agree and
  // the next check would prove nothing.
  EXPECT_NE(filled, heights);
  EXPECT_EQ(read_back(colour_node.work_height), filled);
}

// A cancelled run still hands back the work finished so far. The full run on the same terrain is
// the yardstick: the cancelled sum must lie above zero and below the full one.
TEST_F(FlowExports, CancelAnswers1WithTheBatchesDone) {
  const int w = 64, h = 64;
  const std::vector<float> heights = terrain(w, h);
  std::vector<float> full(heights.size()), cancelled(heights.size());
  ASSERT_EQ(run_flow(flow_parameters(w, h), heights, full), 0);
  log().clear();
  log().cancel_after_queries = 0;  // the first report's query
  ASSERT_EQ(run_flow(flow_parameters(w, h), heights, cancelled), 1);
  // Once the host has said yes, it is not asked again.
  EXPECT_EQ(log().cancel_queries, 1);
  EXPECT_EQ(log().released, log().reserved);
  double done = 0.0, all = 0.0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    done += cancelled[i];
    all += full[i];
  }
  EXPECT_GT(done, 0.0);
  EXPECT_LT(done, all);

  Channels channels = colour_tiles(w, h);
  log().clear();
  log().cancel_after_queries = 0;
  EXPECT_EQ(run_colour(colour_parameters(w, h), heights, channels), 1);
}

// The progress callback in the next test captures nothing, so it reaches the queue through this
// pointer, which must be set before the run.
sycl::queue* async_target = nullptr;

TEST_F(FlowExports, AsynchronousErrorAnswers3) {
  // A copy with just the progress entry replaced; the other callbacks still go to the shared log.
  HostCallbacks table = table_;
  async_target = static_cast<sycl::queue*>(queue_);
  table.progress = [](double percent) {
    // A complete run reports 0 first, so waiting for a positive percentage puts the error in the
    // middle of the run, after work has been submitted.
    if (percent > 0.0) hostsycl::raise_async_error(*async_target, "device lost");
  };
  const int w = 48, h = 48;
  const std::vector<float> heights = terrain(w, h);
  std::vector<float> flow(heights.size());
  const FlowParameters p = flow_parameters(w, h);
  EXPECT_EQ(FlowSimulation(queue_, heights.data(), flow.data(), nullptr, &p, &table), 3);
  Channels channels = colour_tiles(w, h);
  const ColorTransportParameters cp = colour_parameters(w, h);
  EXPECT_EQ(ColorTransportSimulation(queue_, heights.data(), channels.c0.data(), channels.c1.data(),
                                     channels.c2.data(), nullptr, nullptr, &cp, &table),
            3);
}

// With probability 0 everywhere no walk starts, and the run finishes with status 0 after its
// single report of 0. The flow map is not even cleared here: 0.75 survives, whereas a run with
// particles overwrites the starting values.
TEST_F(FlowExports, NoSeededParticleLeavesTheOutputsAsTheyWere) {
  const int w = 40, h = 30;
  const std::vector<float> heights = terrain(w, h);
  const std::vector<float> zeros(heights.size(), 0.0f);
  std::vector<float> flow(heights.size(), 0.75f);
  ASSERT_EQ(run_flow(flow_parameters(w, h), heights, flow, zeros.data()), 0);
  EXPECT_EQ(flow, std::vector<float>(heights.size(), 0.75f));
  EXPECT_EQ(log().progress, std::vector<double>{0.0});

  Channels channels = colour_tiles(w, h);
  const Channels before = channels;
  // Drops the flow run's report, so the progress list checked below belongs to the colour run
  // alone.
  log().clear();
  ASSERT_EQ(run_colour(colour_parameters(w, h), heights, channels, zeros.data()), 0);
  EXPECT_EQ(channels.c0, before.c0);
  EXPECT_EQ(channels.c1, before.c1);
  EXPECT_EQ(channels.c2, before.c2);
  EXPECT_EQ(log().progress, std::vector<double>{0.0});
}

// In a field one cell wide or high, every cell lies in the last column or row, where no walk
// starts. The map is still cleared, which is why it starts at 0.5 and must end at 0.
TEST_F(FlowExports, SingleColumnOrRowFieldsGetNoVisits) {
  for (auto [w, h] : {std::pair{1, 50}, std::pair{50, 1}}) {
    const std::vector<float> heights = terrain(w, h);
    std::vector<float> flow(heights.size(), 0.5f);
    ASSERT_EQ(run_flow(flow_parameters(w, h), heights, flow), 0);
    EXPECT_EQ(flow, std::vector<float>(heights.size(), 0.0f)) << w << " x " << h;
  }
}

// 2^31 cells or more: refused before the frame with the length error's
// words, on the CPU and on a GPU whose memory probe would fail for such a
// field (it answered 2 while the probe came first).
TEST_F(FlowExports, TooManyCellsForTheParticleList) {
  // Puts the device list back however the test ends. It is declared before the GPU queue, so that
  // queue is destroyed first.
  struct RestoreDevices {
    ~RestoreDevices() { hostsycl::restore_default_devices(); }
  } restore;
  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description(
                             "Small GPU", sycl::backend::level_zero, 64u << 20)});
  sycl::queue gpu{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
  // Four values are enough only because the refusal comes before any cell is touched; a run that
  // went ahead would read far past the end.
  std::vector<float> heights(4), flow(4);
  const std::vector<std::string> refusal{"Error: vector too long"};
  for (void* queue : {queue_, static_cast<void*>(&gpu)}) {
    SCOPED_TRACE(queue == queue_ ? "cpu" : "gpu");
    log().clear();
    // 65536 x 32768 is 2^31 = 2147483648, the smallest refused count and one more than a signed
    // 32-bit integer holds.
    const FlowParameters p = flow_parameters(65536, 32768);
    EXPECT_EQ(FlowSimulation(queue, heights.data(), flow.data(), nullptr, &p, &table_), 3);
    EXPECT_EQ(log().errors, refusal);
    // The error line is the only callback: no progress report and no reservation come before the
    // refusal.
    EXPECT_EQ(log().total_calls(), 1u);
    Channels channels{std::vector<float>(4), std::vector<float>(4), std::vector<float>(4)};
    log().clear();
    // 65536 x 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic and look like an empty
    // field.
    const ColorTransportParameters cp = colour_parameters(65536, 65536);
    EXPECT_EQ(ColorTransportSimulation(queue, heights.data(), channels.c0.data(),
                                       channels.c1.data(), channels.c2.data(), nullptr, nullptr,
                                       &cp, &table_),
              3);
    EXPECT_EQ(log().errors, refusal);
    EXPECT_EQ(log().total_calls(), 1u);
  }
}

// Length may be negative, zero, tiny or huge as long as it is finite; the refusal test covers NaN.
// Each run must succeed, keep the map in [0, 1) and still deposit something.
TEST_F(FlowExports, AnyFiniteLengthGivesABoundedFiniteMap) {
  const int w = 48, h = 48;
  // A plain slope: walks leave the field well before a huge step budget.
  const std::vector<float> heights =
      flow_test::field(w, h, [](int x, int y) { return -0.5f * float(x) - 0.2f * float(y); });
  for (float length : {-5.0f, -2.0f / 48.0f, 0.0f, 1e-30f, 1e30f}) {
    std::vector<float> flow(heights.size());
    FlowParameters p = flow_parameters(w, h);
    p.length = length;
    ASSERT_EQ(run_flow(p, heights, flow), 0) << length;
    double sum = 0.0;
    for (float f : flow) {
      // Written as a positive condition so that NaN, which fails both comparisons, fails the
      // assertion.
      ASSERT_TRUE(f >= 0.0f && f < 1.0f) << length;
      sum += f;
    }
    EXPECT_GT(sum, 0.0) << length;
  }
}

TEST_F(FlowExports, ColourIntensitiesNeverWriteInfinityOrNaN) {
  const int w = 64, h = 48;
  const std::vector<float> heights = terrain(w, h);
  // The hand-worked cases of ColourBlend fit an own weight of 16 / (intensity + 0.1) - 14. The
  // divisor is 0 at -0.1 and negative at -0.5, the weight is about 0 at 1.0428572, and from 1.05
  // upwards the formula would turn negative.
  for (float intensity : {-0.1f, -0.5f, 0.0f, 1.0428572f, 1.05f, 2.0f, 50.0f}) {
    Channels channels = colour_tiles(w, h);
    ColorTransportParameters p = colour_parameters(w, h);
    p.intensity = intensity;
    // Blend 1 takes the computed colour in full, while blend 0 would keep the old channel and hide
    // a bad result.
    p.blend = 1.0f;
    ASSERT_EQ(run_colour(p, heights, channels), 0) << intensity;
    for (const auto* channel : {&channels.c0, &channels.c1, &channels.c2}) {
      for (float v : *channel) ASSERT_TRUE(std::isfinite(v)) << "intensity " << intensity;
    }
  }
}

TEST_F(FlowExports, ColourTransportMovesColoursDownhill) {
  const int w = 64, h = 48;
  const std::vector<float> heights = terrain(w, h);
  Channels channels = colour_tiles(w, h);
  const Channels before = channels;
  std::vector<float> mask(heights.size(), 1.0f);
  // A guarded copy of channel 2 is what the call writes to, so channels.c2 itself keeps its
  // starting values.
  GuardedArray<float> c2(std::span<const float>(channels.c2));
  const ColorTransportParameters p = colour_parameters(w, h);
  ASSERT_EQ(ColorTransportSimulation(queue_, heights.data(), channels.c0.data(), channels.c1.data(),
                                     c2.data(), nullptr, mask.data(), &p, &table_),
            0);
  EXPECT_TRUE(c2.guards_intact());
  EXPECT_GT(log().progress.back(), 90.0);
  // Rules out a run that reports progress but leaves the channel untouched, which would pass the
  // range check below.
  EXPECT_NE(channels.c0, before.c0);
  // Blends of colours in [0, 2] with positive weights stay in [0, 2].
  for (float v : channels.c0) ASSERT_TRUE(v >= 0.0f && v <= 2.0f);
}

// Runs on a device list holding one emulated GPU. A test must call use_gpu first, and once, since
// the call overwrites queue_ without deleting an earlier queue.
class FlowOnEmulatedGpu : public ::testing::Test {
 protected:
  void TearDown() override {
    // The queue goes before its device list is replaced. Deleting a null pointer does nothing, so
    // a test that never made a queue also ends well.
    delete queue_;
    hostsycl::restore_default_devices();
  }
  void use_gpu(std::uint64_t memory) {
    hostsycl::set_devices({hostsycl::emulated_gpu_description("Emulated GPU",
                                                              sycl::backend::level_zero, memory)});
    // The list was just set to a single device, so index 0 is the emulated GPU.
    queue_ = new sycl::queue(sycl::device::get_devices().at(0), queue_async_handler,
                             sycl::property_list{sycl::property::queue::in_order()});
    TableA::log.clear();
  }
  sycl::queue* queue_ = nullptr;
};

// 128 MiB is less than the headroom alone, so the probe fails even for a field of 256 cells.
// Unlike a refusal, status 2 comes without an error line.
TEST_F(FlowOnEmulatedGpu, FailedMemoryProbeAnswers2WithoutCallbacks) {
  use_gpu(std::uint64_t{128} << 20);  // below the probe's 256 MiB headroom
  const HostCallbacks table = TableA::table();
  const int w = 16, h = 16;
  const std::vector<float> heights = terrain(w, h);
  std::vector<float> flow(heights.size()), c0(heights.size()), c1(heights.size()), c2(heights.size());
  const FlowParameters p = flow_parameters(w, h);
  EXPECT_EQ(FlowSimulation(queue_, heights.data(), flow.data(), nullptr, &p, &table), 2);
  const ColorTransportParameters cp = colour_parameters(w, h);
  EXPECT_EQ(ColorTransportSimulation(queue_, heights.data(), c0.data(), c1.data(), c2.data(), nullptr,
                                     nullptr, &cp, &table),
            2);
  EXPECT_EQ(TableA::log.total_calls(), 0u);
}

TEST_F(FlowOnEmulatedGpu, OnlyReadInputsAreNeverWrittenBack) {
  // The cast comes before the shift because 2 << 30 is 2^31, too large for an int. 2 GiB leaves
  // ample room above the probe's headroom.
  use_gpu(std::uint64_t{2} << 30);
  const HostCallbacks table = TableA::table();
  const int w = 40, h = 32;
  // The inputs sit in ReadOnlyPages and the outputs in ordinary vectors, so a copy back to the
  // host is expected for the outputs alone.
  const ReadOnlyPages heights(terrain(w, h));
  const ReadOnlyPages probability(std::vector<float>(w * h, 0.8f));
  const ReadOnlyPages mask(std::vector<float>(w * h, 1.5f));
  std::vector<float> flow(w * h, 0.0f), c0(w * h, 0.25f), c1(w * h, 0.5f), c2(w * h, 0.75f);
  const FlowParameters p = flow_parameters(w, h);
  EXPECT_EQ(FlowSimulation(queue_, heights.data(), flow.data(), probability.data(), &p, &table), 0);
  const ColorTransportParameters cp = colour_parameters(w, h);
  EXPECT_EQ(ColorTransportSimulation(queue_, heights.data(), c0.data(), c1.data(), c2.data(),
                                     probability.data(), mask.data(), &cp, &table),
            0);
  EXPECT_TRUE(TableA::log.errors.empty());
  // The outputs did come back.
  double sum = 0.0;
  for (float f : flow) sum += f;
  // The flow vector started at zero, so a positive sum can only come from results copied back from
  // the device.
  EXPECT_GT(sum, 0.0);
}

}  // namespace
