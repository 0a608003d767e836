// The probe library's blur, timer and benchmarks.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "device/callbacks.hpp"
#include "device/execution_timer.hpp"
#include "vantor/probe.h"

namespace {

// The callback slots hold plain function addresses, so the recorders have no object to write to
// and use static vectors instead. These outlive a test, which is why SetUp empties them. Each
// vector keeps the order within its own slot, but the order between slots is lost.
struct Log {
  static inline std::vector<std::string> info;
  static inline std::vector<std::string> errors;
  static inline std::vector<double> progress;
  static void on_info(const char* t) { info.emplace_back(t); }
  static void on_error(const char* t) { errors.emplace_back(t); }
  static void on_progress(double p) { progress.push_back(p); }
  // Being called at all fails the test. Returning false lets the benchmark carry on, so the
  // remaining checks still report.
  static bool on_cancel() {
    ADD_FAILURE() << "the benchmarks never ask for cancellation";
    return false;
  }
  // Starts from the defaults so that slots not replaced here, such as log_warning, still hold
  // their default. Warnings are therefore not recorded in Log.
  static HostCallbacks table() {
    HostCallbacks t = default_host_callbacks;
    t.log_info = &on_info;
    t.log_error = &on_error;
    t.progress = &on_progress;
    t.cancel_requested = &on_cancel;
    return t;
  }
};

class ProbeCompute : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::info.clear();
    Log::errors.clear();
    Log::progress.clear();
    queue = CreateSyclQueue("cpu", nullptr);
    // A fatal failure in SetUp skips the test body but still runs TearDown, which then passes a
    // null queue to DestroySyclQueue.
    ASSERT_NE(queue, nullptr);
  }
  void TearDown() override {
    DestroySyclQueue(queue);
    hostsycl::restore_default_devices();
  }
  void* queue = nullptr;
  const HostCallbacks table = Log::table();
};

TEST_F(ProbeCompute, BlurPassCounts) {
  // A unit delta in the middle of 5 x 5: one pass spreads it 1/4, 1/8, 1/16;
  // the filter is separable, so later passes are products of the 1-D rows
  // (1/4 1/2 1/4, then 1/16 1/4 3/8 ..., edges repeated from the third).
  std::vector<float> src(25, 0.0f);
  src[12] = 1.0f;
  struct Case {
    int passes;
    float centre, edge, corner;  // at (2,2), (2,1), (1,1); NaN: dst untouched
  };
  // A blur of zeros and a one cannot produce a negative value, so -7 left in dst shows that the
  // cell was not written.
  const float kept = -7.0f;
  // Two passes give a centre of (3/8)^2 = 0.140625 and an edge of 3/8 * 1/4 = 0.09375. The third
  // pass turns the 1-D centre into 1/4 * 1/4 + 1/2 * 3/8 + 1/4 * 1/4 = 5/16 and its neighbour into
  // 15/64, hence 25/256 = 0.09765625 at the centre. Negative counts differ from each other: -1
  // succeeds without writing dst, while -2 yields the input, as 0 does.
  const Case cases[] = {
      {0, 1.0f, 0.0f, 0.0f},         {1, 0.25f, 0.125f, 0.0625f},
      {2, 0.140625f, 0.09375f, 0.0625f}, {3, 0.09765625f, 0.0732421875f, 0.054931640625f},
      {-1, kept, kept, kept},        {-2, 1.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    // A new dst for each case keeps an earlier result from passing as the output of a call that
    // writes nothing.
    std::vector<float> dst(25, kept);
    ASSERT_TRUE(Blur(queue, src.data(), dst.data(), 5, c.passes, &table)) << c.passes;
    EXPECT_FLOAT_EQ(dst[12], c.centre) << c.passes;
    EXPECT_FLOAT_EQ(dst[11], c.edge) << c.passes;
    EXPECT_FLOAT_EQ(dst[6], c.corner) << c.passes;
    // The source must survive the call, since the next case blurs it again.
    EXPECT_EQ(src[12], 1.0f);
  }
}

TEST_F(ProbeCompute, BlurKeepsConstantsAndRepeatsEdges) {
  // The weights sum to one and are powers of two, so 3.5 comes back exactly and EXPECT_EQ is
  // justified. Treating cells outside the grid as zero would lower the border values.
  std::vector<float> constant(16, 3.5f), dst(16);
  ASSERT_TRUE(Blur(queue, constant.data(), dst.data(), 4, 3, &table));
  for (float v : dst) EXPECT_EQ(v, 3.5f);
  // In a 1 x 1 grid each neighbour is the cell itself repeated, so the blur must return 9.
  float one = 9.0f, out = 0.0f;
  ASSERT_TRUE(Blur(queue, &one, &out, 1, 1, &table));
  EXPECT_EQ(out, 9.0f);
}

TEST_F(ProbeCompute, BlurRefusesAndReportsFailures) {
  std::vector<float> src(16, 1.0f), dst(16, 0.0f);
  EXPECT_FALSE(Blur(queue, src.data(), nullptr, 4, 1, &table));
  EXPECT_FALSE(Blur(queue, nullptr, dst.data(), 4, 1, &table));
  EXPECT_FALSE(Blur(queue, src.data(), dst.data(), 0, 1, &table));
  EXPECT_FALSE(Blur(nullptr, src.data(), dst.data(), 4, 1, &table));
  // One line for each refusal, naming the argument.
  EXPECT_EQ(Log::errors, (std::vector<std::string>{"Error: dst must not be null", "Error: src must not be null",
                                                   "Error: size must be between 1 and 2147483647",
                                                   "Error: queue must not be null"}));
  EXPECT_TRUE(Log::info.empty());
  EXPECT_TRUE(Log::progress.empty());
  // Drops the four refusal lines, so the last check sees only what the kernel failure logs.
  Log::errors.clear();
  // The fault hits the next submission on the CPU device, so it is armed directly before the call
  // meant to meet it. Unlike a refused argument, the exception is reported through the info slot,
  // as a heading and then its message.
  hostsycl::fail_next_kernel_submission(sycl::device(sycl::cpu_selector_v), sycl::errc::runtime, "no kernel");
  EXPECT_FALSE(Blur(queue, src.data(), dst.data(), 4, 1, &table));
  EXPECT_EQ(Log::info, (std::vector<std::string>{"Exception caught:", "no kernel"}));
  EXPECT_TRUE(Log::errors.empty());
}

// A clock that advances by the given ticks at each reading after the first.
struct ScriptedClock {
  static inline std::vector<std::int64_t> steps;
  static inline std::size_t next = 0;
  static inline std::int64_t now = 0;
  static std::int64_t frequency() { return 1000; }  // 1 tick = 1 ms
  static std::int64_t count() {
    if (next < steps.size()) now += steps[next++];
    return now;
  }
};

TEST(ProbeTimer, MedianAndMinimumOfScriptedSamples) {
  // The counter is replaced for the whole process, so the previous one is kept and put back at the
  // end.
  const PerformanceCounter previous =
      set_performance_counter({&ScriptedClock::frequency, &ScriptedClock::count});
  // The script must match the timer's readings: one at construction, then two per sample. For {3,
  // 1, 2} the steps are 0, 0, 3, 0, 1, 0, 2, so the start-stop differences are 3, 1 and 2. The
  // clock's absolute value carries over between timers, which is harmless because only differences
  // count.
  auto timer_of = [](std::vector<std::int64_t> samples) {
    ScriptedClock::steps.clear();
    ScriptedClock::next = 0;
    ScriptedClock::steps.push_back(0);  // construction
    for (std::int64_t s : samples) {
      ScriptedClock::steps.push_back(0);  // start
      ScriptedClock::steps.push_back(s);  // stop
    }
    // Constructed after the script is loaded, because construction already consumes the first
    // step.
    ExecutionTimer timer;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      timer.start();
      timer.stop();
    }
    return timer;
  };
  EXPECT_EQ(timer_of({3, 1, 2}).median(), 2.0);
  // With an even count the median is the mean of the middle two: sorted 1, 2, 3, 4 gives (2 + 3) /
  // 2 = 2.5.
  EXPECT_EQ(timer_of({4, 1, 3, 2}).median(), 2.5);
  EXPECT_EQ(timer_of({4, 1, 3, 2}).min(), 1.0);
  // Intervals beyond 2^31 ticks stay positive.
  EXPECT_EQ(timer_of({std::int64_t{1} << 32}).min(), 4294967296.0);
  try {
    timer_of({}).median();
    ADD_FAILURE() << "an empty timer has no median";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No measurements is done");
  }
  set_performance_counter(previous);
}

TEST_F(ProbeCompute, BenchmarksAnswerTimesAndFields) {
  std::vector<float> src(64 * 64), dst(64 * 64);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::sin(0.1f * float(i));
  const double per_pass = BlurBenchmark(queue, src.data(), dst.data(), 64, 3, 4, &table);
  // Real time cannot be predicted, but a non-negative answer also rules out the error value of -1.
  EXPECT_GE(per_pass, 0.0);
  EXPECT_EQ(Log::progress.front(), 0.0);
  EXPECT_EQ(Log::progress.back(), 100.0);
  EXPECT_EQ(Log::progress.size(), 5u);  // 0, then at each of the 4 runs (25 % each)

  std::vector<float> heights(32 * 32, 0.0f), out(heights.size());
  heights[16 * 32 + 16] = 1.0f;
  EXPECT_GE(ThermalBenchmark(queue, heights.data(), out.data(), 32, 2, 3, &table), 0.0);
  // With transfers every run starts again from the caller's heights.
  std::vector<float> once(heights.size()), many(heights.size());
  ASSERT_GE(ThermalBenchmarkWithTransfer(queue, heights.data(), once.data(), 32, 3, 1, &table), 0.0);
  ASSERT_GE(ThermalBenchmarkWithTransfer(queue, heights.data(), many.data(), 32, 3, 4, &table), 0.0);
  // If heights carried over, four runs of three steps would amount to twelve steps and differ from
  // a single run. The check against the input below excludes two equal but unprocessed results.
  EXPECT_EQ(once, many);
  EXPECT_NE(once, heights);
}

TEST_F(ProbeCompute, ThermalStepOnAFourByFourPeak) {
  // Prefilled with -1 so that the zeros expected on the border must have been written by the call.
  std::vector<float> heights(16, 0.0f), out(16, -1.0f);
  heights[1 * 4 + 1] = 1.0f;
  ASSERT_GE(ThermalBenchmarkWithTransfer(queue, heights.data(), out.data(), 4, 1, 1, &table), 0.0);
  EXPECT_NEAR(out[1 * 4 + 1], 0.008f, 1e-6f);
  EXPECT_NEAR(out[1 * 4 + 2], 0.1248333f, 1e-6f);
  EXPECT_NEAR(out[2 * 4 + 1], 0.1248333f, 1e-6f);
  EXPECT_NEAR(out[2 * 4 + 2], 0.1249167f, 1e-6f);
  // These are the twelve border cells; the interior of a 4 x 4 grid is only indices 5, 6, 9 and
  // 10. The border must be exactly zero, without a tolerance.
  for (int i : {0, 1, 2, 3, 4, 7, 8, 11, 12, 13, 14, 15}) EXPECT_EQ(out[i], 0.0f) << i;
}

// No pass or step per run is refused with the error answer (the time per
// pass would be infinite or negative), as are no runs and null arguments:
// one error line naming the argument, nothing else called, dst untouched.
TEST_F(ProbeCompute, BenchmarkRefusalsAnswerTheErrorValueWithOneLine) {
  std::vector<float> a(16, 1.0f), b(16, 5.0f);
  struct Case {
    std::string expected;
    // Wrapping the call delays it until the loop has cleared the error log.
    std::function<double()> call;
    double answer;
  };
  const double blur = -1.0, thermal = 9999999827968.0;
  // Each row has one bad argument, so the expected line is unambiguous. The size 0x80000000 is
  // 2147483648, one above the accepted maximum, and must be refused before the 16-element arrays
  // are touched.
  const Case cases[] = {
      {"Error: passes must be > 0", [&] { return BlurBenchmark(queue, a.data(), b.data(), 4, 0, 2, &table); }, blur},
      {"Error: passes must be > 0", [&] { return BlurBenchmark(queue, a.data(), b.data(), 4, -3, 2, &table); },
       blur},
      {"Error: runs must be > 0", [&] { return BlurBenchmark(queue, a.data(), b.data(), 4, 1, 0, &table); }, blur},
      {"Error: dst must not be null", [&] { return BlurBenchmark(queue, a.data(), nullptr, 4, 1, 1, &table); },
       blur},
      {"Error: steps must be > 0", [&] { return ThermalBenchmark(queue, a.data(), b.data(), 4, 0, 2, &table); },
       thermal},
      {"Error: steps must be > 0",
       [&] { return ThermalBenchmarkWithTransfer(queue, a.data(), b.data(), 4, -2, 2, &table); }, thermal},
      {"Error: runs must be > 0",
       [&] { return ThermalBenchmarkWithTransfer(queue, a.data(), b.data(), 4, 1, -1, &table); }, thermal},
      {"Error: heights must not be null", [&] { return ThermalBenchmark(queue, nullptr, b.data(), 4, 1, 1, &table); },
       thermal},
      {"Error: size must be between 1 and 2147483647",
       [&] { return ThermalBenchmark(queue, a.data(), b.data(), 0x80000000u, 1, 1, &table); }, thermal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Log::errors.clear();
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(Log::errors, std::vector<std::string>{c.expected});
    // Info and progress are not cleared between cases, so a stray message from an earlier row
    // would show up here too.
    EXPECT_TRUE(Log::info.empty());
    EXPECT_TRUE(Log::progress.empty());
  }
  EXPECT_EQ(b, std::vector<float>(16, 5.0f));
}

TEST_F(ProbeCompute, ErrorAnswers) {
  std::vector<float> a(16, 0.0f), b(16);
  EXPECT_EQ(BlurBenchmark(queue, a.data(), b.data(), 4, 1, 0, &table), -1.0);
  EXPECT_EQ(ThermalBenchmark(queue, a.data(), b.data(), 4, 1, 0, &table), 9999999827968.0);
  EXPECT_EQ(ThermalBenchmarkWithTransfer(queue, a.data(), b.data(), 4, 1, -1, &table), 9999999827968.0);
  EXPECT_EQ(BlurBenchmark(queue, a.data(), nullptr, 4, 1, 1, &table), -1.0);
  EXPECT_EQ(ThermalBenchmark(queue, a.data(), b.data(), 4, 1, 1, nullptr), 9999999827968.0);
  Log::info.clear();
  hostsycl::fail_next_kernel_submission(sycl::device(sycl::cpu_selector_v), sycl::errc::runtime, "busy");
  EXPECT_EQ(ThermalBenchmark(queue, a.data(), b.data(), 4, 1, 1, &table), 9999999827968.0);
  EXPECT_TRUE(Log::info.empty());  // silently
  // The previous call used up the first fault, so it is armed again. The variant with transfers
  // logs the exception that ThermalBenchmark swallows, though both give the same answer.
  hostsycl::fail_next_kernel_submission(sycl::device(sycl::cpu_selector_v), sycl::errc::runtime, "busy");
  EXPECT_EQ(ThermalBenchmarkWithTransfer(queue, a.data(), b.data(), 4, 1, 1, &table), 9999999827968.0);
  EXPECT_EQ(Log::info, (std::vector<std::string>{"Exception caught:", "busy"}));
}

}  // namespace
