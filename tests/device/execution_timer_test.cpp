// ExecutionTimer on a test counter: samples in ticks, results in milliseconds.
#include <gtest/gtest.h>

#include <stdexcept>

#include "device/execution_timer.hpp"

namespace {

std::int64_t now = 0;
std::int64_t test_frequency() { return 4000; }  // 0.25 ms a tick
std::int64_t test_count() { return now; }

class ExecutionTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = 100;
    // set_performance_counter hands back the counter it replaced. Keeping it lets TearDown put it
    // back, so the test counter does not outlive the test.
    previous_ = set_performance_counter({&test_frequency, &test_count});
  }
  void TearDown() override { set_performance_counter(previous_); }
  PerformanceCounter previous_{};
};

TEST_F(ExecutionTimerTest, EmptyTimerHasNoMinimum) {
  ExecutionTimer timer;
  try {
    timer.min();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No measurements is done");
  }
}

TEST_F(ExecutionTimerTest, MinimumOfTheSamples) {
  ExecutionTimer timer;  // starts at 100
  now = 112;
  timer.stop();  // 12 ticks = 3 ms
  timer.start();
  now = 120;
  timer.stop();  // 8 ticks = 2 ms
  EXPECT_EQ(timer.samples(), (std::vector<std::int64_t>{12, 8}));
  // Samples stay in ticks and min() converts: the smaller one, 8 ticks at 4000 a second, is 8 /
  // 4000 s = 2 ms.
  EXPECT_DOUBLE_EQ(timer.min(), 2.0);
}

TEST_F(ExecutionTimerTest, NullMembersRestoreTheMonotonicClock) {
  set_performance_counter({nullptr, nullptr});
  const PerformanceCounter restored = performance_counter();
  EXPECT_GT(restored.frequency(), 0);
  // Two readings close together may fall on the same tick, so the second must be no smaller than
  // the first, not strictly larger.
  const std::int64_t first = restored.count();
  EXPECT_GE(restored.count(), first);
}

}  // namespace
