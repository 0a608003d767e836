// DuneSimulation end to end: conservation, shapes, cancellation, refusals and
// the node frame's calls.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>
#include <sycl/sycl.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device/execution_timer.hpp"
#include "support/recording_callbacks.hpp"
#include "dune_fixtures.hpp"

namespace {

using dune_test::Terrain;

class DuneSimulationTest : public ::testing::Test {
 protected:
  void SetUp() override { TableA::log.clear(); }
  CallbackLog& log = TableA::log;
  HostCallbacks table = TableA::table();

  int run(Terrain& t, const DuneParameters& p, void* queue = dune_test::cpu_queue_handle()) {
    return DuneSimulation(queue, t.surface.data(), t.sand.data(), t.trails.data(), &p, &table);
  }
};

// surface = bedrock + sand cell by cell, as the apply pass forms it.
void expect_consistent(const std::vector<float>& bedrock, const Terrain& t) {
  for (size_t c = 0; c < bedrock.size(); ++c)
    ASSERT_EQ(t.surface[c], bedrock[c] + t.sand[c]) << c;
}

TEST_F(DuneSimulationTest, SandIsConservedOverSeveralIterations) {
  Terrain t(48, 48);
  const Terrain input = t;
  ASSERT_EQ(run(t, dune_test::dune_defaults(48, 48, dune_test::dune_duration_for_steps(6))), 0);
  EXPECT_NEAR(t.sand_sum(), input.sand_sum(), 1e-5 * input.sand_sum());
  expect_consistent(input.surface, t);
  EXPECT_NE(t.sand, input.sand);
  double trail_sum = 0.0;
  for (float v : t.trails) {
    EXPECT_GE(v, 0.0f);
    trail_sum += v;
  }
  EXPECT_GT(trail_sum, 0.0);
  EXPECT_TRUE(log.errors.empty());
  EXPECT_EQ(log.progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(log.progress.back(), 100.0);
}

// Other shapes than square and sides below the blur's window run in bounds
// (the sanitizer build checks the accesses).
TEST_F(DuneSimulationTest, RectangularAndSmallFieldsRunSafely) {
  struct Shape {
    int width, height;
  } shapes[] = {{40, 27}, {27, 40}, {3, 50}, {50, 3}, {2, 2}, {5, 5}, {25, 25}, {300, 2}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    Terrain t(s.width, s.height);
    const Terrain input = t;
    ASSERT_EQ(run(t, dune_test::dune_defaults(s.width, s.height, dune_test::dune_duration_for_steps(4))), 0);
    EXPECT_NEAR(t.sand_sum(), input.sand_sum(), 1e-5 * input.sand_sum());
    expect_consistent(input.surface, t);
    for (float v : t.trails) ASSERT_TRUE(std::isfinite(v));
  }
}

// One streamline per 256 cells, W / 16 steps each: small or narrow levels
// draw none, and the junk the host passed in the trail array is gone.
TEST_F(DuneSimulationTest, LevelsWithoutTrailsReturnZeros) {
  struct Shape {
    int width, height;
  } shapes[] = {{10, 10}, {15, 20}, {2, 127}};
  for (const Shape& s : shapes) {
    Terrain t(s.width, s.height);
    ASSERT_EQ(run(t, dune_test::dune_defaults(s.width, s.height, dune_test::dune_duration_for_steps(2))), 0);
    EXPECT_EQ(t.trails, std::vector<float>(t.trails.size(), 0.0f)) << s.width << "x" << s.height;
  }
}

TEST_F(DuneSimulationTest, NoStepLeavesTheSandAndReportsOnlyTheStart) {
  for (float duration : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(duration);
    log.clear();
    Terrain t(32, 32);
    const Terrain input = t;
    ASSERT_EQ(run(t, dune_test::dune_defaults(32, 32, duration)), 0);
    EXPECT_EQ(t.sand, input.sand);
    expect_consistent(input.surface, t);
    EXPECT_EQ(log.progress, std::vector<double>{0.0});
    EXPECT_EQ(log.cancel_queries, 0);
  }
}

TEST_F(DuneSimulationTest, CancelledRunAnswers0WithConsistentArrays) {
  Terrain t(32, 32);
  const Terrain input = t;
  log.cancel_after_queries = 0;
  ASSERT_EQ(run(t, dune_test::dune_defaults(32, 32, dune_test::dune_duration_for_steps(20))), 0);
  EXPECT_EQ(log.progress.size(), 2u);  // the start and the first report
  EXPECT_EQ(log.cancel_queries, 1);
  EXPECT_NE(t.sand, input.sand);  // the finished iteration is kept
  EXPECT_NEAR(t.sand_sum(), input.sand_sum(), 1e-5 * input.sand_sum());
  expect_consistent(input.surface, t);
  EXPECT_EQ(t.trails, std::vector<float>(t.trails.size(), 0.0f));
  ASSERT_EQ(log.info.size(), 1u);
}

// 2^31 - 1 steps: the host is still asked before the first report, and the
// run stops there (answering 0, as a cancelled dune run does). A hang fails
// by the test's timeout.
TEST_F(DuneSimulationTest, HugeFiniteDurationIsCancelledBeforeItsFirstReport) {
  Terrain t(16, 12);
  const Terrain input = t;
  log.cancel_after_queries = 0;
  ASSERT_EQ(run(t, dune_test::dune_defaults(16, 12, 1e30f)), 0);
  EXPECT_EQ(log.progress, std::vector<double>{0.0});
  EXPECT_EQ(log.cancel_queries, 1);
  EXPECT_NEAR(t.sand_sum(), input.sand_sum(), 1e-5 * input.sand_sum());
  expect_consistent(input.surface, t);
}

// Each refusal names what it refused in one log_error line and calls nothing
// else. Among them: a zero height scale made every cell NaN, and an infinite
// duration ran without end.
TEST_F(DuneSimulationTest, RefusedArgumentsAnswer3WithOneErrorLine) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  Terrain t(8, 8);
  const Terrain input = t;
  const DuneParameters good = dune_test::dune_defaults(8, 8, 0.01f);
  void* cpu = dune_test::cpu_queue_handle();
  auto expect_refused = [&](const char* named, void* queue, float* surface, float* sand, float* trails,
                            const DuneParameters* p) {
    SCOPED_TRACE(named);
    log.clear();
    EXPECT_EQ(DuneSimulation(queue, surface, sand, trails, p, &table), 3);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].rfind("Error: ", 0), 0u) << log.errors[0];
    EXPECT_NE(log.errors[0].find(named), std::string::npos) << log.errors[0];
    EXPECT_EQ(log.total_calls(), 1u);
  };
  expect_refused("queue", nullptr, t.surface.data(), t.sand.data(), t.trails.data(), &good);
  expect_refused("surface", cpu, nullptr, t.sand.data(), t.trails.data(), &good);
  expect_refused("sand", cpu, t.surface.data(), nullptr, t.trails.data(), &good);
  expect_refused("wind_trails", cpu, t.surface.data(), t.sand.data(), nullptr, &good);
  expect_refused("parameters", cpu, t.surface.data(), t.sand.data(), t.trails.data(), nullptr);

  struct Case {
    const char* named;  // what the message names
    void (*change)(DuneParameters&);
  } cases[] = {
      {"width", [](DuneParameters& p) { p.width = 1; }},
      {"height", [](DuneParameters& p) { p.height = 1; }},
      {"width", [](DuneParameters& p) { p.width = -8; }},
      {"width x height", [](DuneParameters& p) { p.width = 65536, p.height = 32768; }},
      {"duration", [](DuneParameters& p) { p.duration = kInf; }},
      {"height_scale", [](DuneParameters& p) { p.height_scale = 0.0f; }},
      {"height_scale", [](DuneParameters& p) { p.height_scale = -0.0f; }},
      {"height_scale", [](DuneParameters& p) { p.height_scale = 1e-40f; }},  // denormal
      {"height_scale", [](DuneParameters& p) { p.height_scale = kNan; }},
      {"world_size", [](DuneParameters& p) { p.world_size = 0.0f; }},
      {"world_size", [](DuneParameters& p) { p.world_size = -kInf; }},
      // Both normal, but world_size / (height_scale x width) overflows.
      {"height_scale x width", [](DuneParameters& p) { p.world_size = 1e38f, p.height_scale = 1e-3f; }},
  };
  for (const Case& c : cases) {
    DuneParameters p = good;
    c.change(p);
    expect_refused(c.named, cpu, t.surface.data(), t.sand.data(), t.trails.data(), &p);
  }
  EXPECT_EQ(t.surface, input.surface);
  EXPECT_EQ(t.sand, input.sand);
}

// Fields of denormal bedrock under no or negative sand: the avalanche's
// 1 / total overflowed while its shares underflowed, and 0 x infinity made
// NaN cells.
TEST_F(DuneSimulationTest, DenormalFieldsGiveNoNaN) {
  for (float sand : {-0.5f, 0.0f, 1e-42f}) {
    SCOPED_TRACE(sand);
    Terrain t(12, 12);
    for (std::size_t c = 0; c < t.surface.size(); ++c) {
      t.surface[c] = static_cast<float>((c * 7) % 5) * 1e-45f;
      t.sand[c] = sand;
    }
    ASSERT_EQ(run(t, dune_test::dune_defaults(12, 12, dune_test::dune_duration_for_steps(2))), 0);
    for (std::size_t c = 0; c < t.surface.size(); ++c) {
      ASSERT_TRUE(std::isfinite(t.surface[c])) << c;
      ASSERT_TRUE(std::isfinite(t.sand[c])) << c;
      ASSERT_TRUE(std::isfinite(t.trails[c])) << c;
    }
  }
}

// ---- frame -------------------------------------------------------------------

std::int64_t fake_frequency() { return 1000000; }
std::int64_t fake_count() {
  static std::int64_t now = 0;
  return now += 2500;  // every reading 2.5 ms after the previous one
}

TEST_F(DuneSimulationTest, LogsTheExecutionTimeOnceAfterTheResults) {
  const PerformanceCounter previous = set_performance_counter({&fake_frequency, &fake_count});
  Terrain t(32, 32);
  const int status = run(t, dune_test::dune_defaults(32, 32, dune_test::dune_duration_for_steps(2)));
  set_performance_counter(previous);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(log.info, std::vector<std::string>{"Execution time: 2.5 ms"});
  ASSERT_EQ(log.reserved.size(), 1u);
  EXPECT_EQ(log.reserved, log.released);
  EXPECT_EQ(log.reserved[0], std::uint64_t{64} << 20);  // 68 bytes x 1024 cells is below 64 MiB
}

class DuneOnEmulatedGpu : public DuneSimulationTest {
 protected:
  void SetUp() override {
    DuneSimulationTest::SetUp();
    hostsycl::set_devices({hostsycl::native_cpu_description(),
                           hostsycl::emulated_gpu_description("Dune Test GPU", sycl::backend::level_zero,
                                                              std::uint64_t{512} << 20)});
    gpu = sycl::device{sycl::gpu_selector_v};
    queue = std::make_unique<sycl::queue>(gpu, sycl::property::queue::in_order());
  }
  void TearDown() override {
    queue.reset();
    hostsycl::restore_default_devices();
  }
  sycl::device gpu;
  std::unique_ptr<sycl::queue> queue;
};

TEST_F(DuneOnEmulatedGpu, FailedProbeAnswers2AndCallsNothing) {
  Terrain t(8, 8);
  DuneParameters p = dune_test::dune_defaults(8, 8, 0.01f);
  p.height = 1 << 20;  // 68 bytes x 8 Mi cells + 256 MiB exceed the 512 MiB
  EXPECT_EQ(DuneSimulation(queue.get(), t.surface.data(), t.sand.data(), t.trails.data(), &p, &table), 2);
  EXPECT_EQ(log.total_calls(), 0u);
}

// Arrays copied to the device and back give the in-place result.
TEST_F(DuneOnEmulatedGpu, OwnMemoryMatchesTheCpu) {
  Terrain on_cpu(24, 24), on_gpu(24, 24);
  const DuneParameters p = dune_test::dune_defaults(24, 24, dune_test::dune_duration_for_steps(3));
  ASSERT_EQ(run(on_cpu, p), 0);
  ASSERT_EQ(run(on_gpu, p, queue.get()), 0);
  for (size_t c = 0; c < on_cpu.sand.size(); ++c) {
    EXPECT_NEAR(on_gpu.sand[c], on_cpu.sand[c], 1e-4f) << c;
    EXPECT_NEAR(on_gpu.surface[c], on_cpu.surface[c], 1e-4f) << c;
    EXPECT_NEAR(on_gpu.trails[c], on_cpu.trails[c], 1e-4f) << c;
  }
}

TEST_F(DuneOnEmulatedGpu, FailuresLogNoTime) {
  const DuneParameters p = dune_test::dune_defaults(16, 16, dune_test::dune_duration_for_steps(2));
  {
    SCOPED_TRACE("allocation");
    Terrain t(16, 16);
    hostsycl::fail_allocations_after(gpu, 5);  // probe, three arrays, one level array
    EXPECT_EQ(run(t, p, queue.get()), 2);
    hostsycl::clear_faults(gpu);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].rfind("Memory allocation error on device Dune Test GPU (Level Zero): ", 0), 0u);
    EXPECT_TRUE(log.info.empty());
    EXPECT_EQ(log.reserved, log.released);
  }
}

TEST_F(DuneSimulationTest, AsynchronousErrorAnswers3WithoutTime) {
  Terrain t(16, 16);
  const Terrain input = t;
  // Pending on the queue when the node starts, delivered at its first wait.
  hostsycl::raise_async_error(dune_test::cpu_queue(), "device lost");
  EXPECT_EQ(run(t, dune_test::dune_defaults(16, 16, dune_test::dune_duration_for_steps(2))), 3);
  EXPECT_TRUE(log.info.empty());  // the message goes to the device layer's table
  EXPECT_EQ(log.reserved, log.released);
  expect_consistent(input.surface, t);  // written back as they stand
}

}  // namespace
