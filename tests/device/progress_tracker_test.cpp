#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <hostsycl/emulation.hpp>

#include "device/callbacks.hpp"
#include "device/progress_tracker.hpp"
#include "support/recording_callbacks.hpp"

namespace {

class ProgressTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { TableA::log.clear(); }
  sycl::queue queue{sycl::cpu_selector_v, sycl::property_list{sycl::property::queue::in_order()}};
  HostCallbacks table = TableA::table();
};

TEST_F(ProgressTrackerTest, StartsFullySetAndReportsZero) {
  HostCallbacks unit = default_host_callbacks;
  ProgressTracker tracker(table, queue, &unit);
  EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
  EXPECT_EQ(tracker.done, 0.0);
  EXPECT_EQ(tracker.total, 0.0);
  EXPECT_EQ(tracker.step, 0.05);
  EXPECT_EQ(tracker.next, 0.0);
  EXPECT_FALSE(tracker.cancelled);
  EXPECT_EQ(tracker.caller_queue, &queue);
  EXPECT_EQ(unit.log_error, table.log_error);  // the unit table receives the record
  // Work without an announced total reports nothing (no division by zero).
  tracker.add(1.0);
  EXPECT_EQ(TableA::log.progress.size(), 1u);
  EXPECT_EQ(TableA::log.cancel_queries, 0);
}

TEST_F(ProgressTrackerTest, ReportsEveryFivePercent) {
  ProgressTracker tracker(table, queue);
  tracker.add_total(20.0);
  EXPECT_EQ(tracker.next, 1.0);
  for (int i = 0; i < 20; ++i) tracker.add(1.0);
  ASSERT_EQ(TableA::log.progress.size(), 21u);
  for (int i = 0; i <= 20; ++i) EXPECT_DOUBLE_EQ(TableA::log.progress[i], 5.0 * i);
  EXPECT_EQ(TableA::log.cancel_queries, 20);
}

TEST_F(ProgressTrackerTest, SmallStepsWaitForTheThresholdAndBigOnesReportOnce) {
  ProgressTracker tracker(table, queue);
  tracker.add_total(50.0);
  tracker.add_total(50.0);  // next = 5 % of the whole total
  EXPECT_EQ(tracker.next, 5.0);
  for (int i = 0; i < 4; ++i) tracker.add(1.0);
  EXPECT_EQ(TableA::log.progress.size(), 1u);
  tracker.add(1.0);
  EXPECT_EQ(TableA::log.progress.back(), 5.0);
  tracker.add(30.0);  // spans several steps: one report now
  tracker.add(0.0);   // and the next one at the following call
  ASSERT_EQ(TableA::log.progress.size(), 4u);
  EXPECT_EQ(TableA::log.progress[2], 35.0);
  EXPECT_EQ(TableA::log.progress[3], 35.0);
  tracker.add(100.0);  // beyond the total: not clamped
  EXPECT_EQ(TableA::log.progress.back(), 135.0);
}

TEST_F(ProgressTrackerTest, CancelAtFirstReport) {
  TableA::log.cancel_after_queries = 0;
  ProgressTracker tracker(table, queue);
  tracker.add_total(10.0);
  tracker.add(0.1);
  EXPECT_FALSE(tracker.cancelled);
  EXPECT_EQ(TableA::log.cancel_queries, 0);
  tracker.add(1.0);
  EXPECT_TRUE(tracker.cancelled);
  EXPECT_EQ(TableA::log.progress.size(), 2u);
}

TEST_F(ProgressTrackerTest, NotANumberNeverReports) {
  ProgressTracker tracker(table, queue);
  tracker.add_total(10.0);
  tracker.add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(TableA::log.progress.size(), 1u);
}

}  // namespace

namespace {

// 21 units of 1: the thresholds are repeated sums of 1.05, reached by units
// 2 to 20. The twentieth sum rounds to just above 21, so the last unit gives
// no report and no cancellation query: a host that would cancel there cannot
// turn a finished run into a cancelled one.
TEST_F(ProgressTrackerTest, ThresholdsAreTheRepeatedSumsOfTheStep) {
  TableA::log.cancel_after_queries = 19;
  ProgressTracker tracker(table, queue);
  tracker.add_total(21.0);
  for (int i = 0; i < 21; ++i) tracker.add(1.0);
  ASSERT_EQ(TableA::log.progress.size(), 20u);
  EXPECT_EQ(TableA::log.progress[1], 200.0 / 21.0);
  EXPECT_EQ(TableA::log.progress.back(), 2000.0 / 21.0);
  EXPECT_EQ(TableA::log.cancel_queries, 19);
  EXPECT_FALSE(tracker.cancelled);
}

}  // namespace

namespace {

// Between reports the host is asked whenever the poll interval has passed;
// an interval of zero asks at every add while work is left. The 21 units of
// the test above: the reports stay where they were, and the last unit, which
// brings no report, asks nothing either (the work is done).
TEST_F(ProgressTrackerTest, PollsBetweenReportsKeepTheReportsWhereTheyWere) {
  ProgressTracker reports_only(table, queue);
  reports_only.add_total(21.0);
  for (int i = 0; i < 21; ++i) reports_only.add(1.0);
  const std::vector<double> reports = TableA::log.progress;
  ASSERT_EQ(TableA::log.cancel_queries, 19);

  TableA::log.clear();
  TableA::log.cancel_after_queries = 20;
  ProgressTracker polling(table, queue);
  polling.cancel_poll_interval = std::chrono::steady_clock::duration::zero();
  polling.cancel_poll_min_adds = 0;
  polling.add_total(21.0);
  for (int i = 0; i < 21; ++i) polling.add(1.0);
  EXPECT_EQ(TableA::log.progress, reports);
  EXPECT_EQ(TableA::log.cancel_queries, 20);
  EXPECT_FALSE(polling.cancelled);
}

TEST_F(ProgressTrackerTest, CancelBetweenReportsStopsWithoutAReport) {
  TableA::log.cancel_after_queries = 2;
  ProgressTracker tracker(table, queue);
  tracker.cancel_poll_interval = std::chrono::steady_clock::duration::zero();
  tracker.cancel_poll_min_adds = 0;
  tracker.add_total(1000.0);
  for (int i = 0; i < 3 && !tracker.cancelled; ++i) tracker.add(1.0);
  EXPECT_TRUE(tracker.cancelled);
  EXPECT_EQ(TableA::log.cancel_queries, 3);
  EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
  // Once cancelled the host is not asked again.
  tracker.add(1.0);
  EXPECT_EQ(TableA::log.cancel_queries, 3);
}

TEST_F(ProgressTrackerTest, AQueryComesOnceTheIntervalHasPassed) {
  ProgressTracker tracker(table, queue);
  tracker.cancel_poll_interval = std::chrono::hours(1);
  tracker.add_total(1000.0);
  for (int i = 0; i < 40; ++i) tracker.add(1.0);
  EXPECT_EQ(TableA::log.cancel_queries, 0);
  tracker.cancel_poll_interval = std::chrono::milliseconds(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  // The interval has passed, but a stall of a few adds alone asks nothing.
  tracker.cancel_poll_min_adds = 43;
  tracker.add(1.0);
  EXPECT_EQ(TableA::log.cancel_queries, 0);
  tracker.add(1.0);
  EXPECT_EQ(TableA::log.cancel_queries, 0);
  tracker.add(1.0);
  EXPECT_EQ(TableA::log.cancel_queries, 1);
  EXPECT_EQ(TableA::log.progress.size(), 1u);
}

// Between reports the queue is waited on every max_adds_between_waits adds,
// so work queued ahead of a slow device stays bounded; a report's wait starts
// the count again. A wait hands the queue's asynchronous errors to its
// handler, which shows when one came.
TEST_F(ProgressTrackerTest, WaitsForTheQueueEveryFewAddsBetweenReports) {
  int delivered = 0;
  sycl::queue q{sycl::cpu_selector_v, [&](sycl::exception_list errors) { delivered += int(errors.size()); },
                sycl::property_list{sycl::property::queue::in_order()}};
  ProgressTracker tracker(table, q);
  tracker.cancel_poll_interval = std::chrono::hours(1);
  tracker.max_adds_between_waits = 3;
  tracker.add_total(100.0);  // a report every 5 units
  hostsycl::raise_async_error(q, "late");
  tracker.add(1.0);
  tracker.add(1.0);
  EXPECT_EQ(delivered, 0);
  tracker.add(1.0);
  EXPECT_EQ(delivered, 1);
  hostsycl::raise_async_error(q, "at the report");
  tracker.add(2.0);  // 5 units: the report waits
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(TableA::log.progress.back(), 5.0);
  hostsycl::raise_async_error(q, "three adds after the report");
  tracker.add(1.0);
  tracker.add(1.0);
  EXPECT_EQ(delivered, 2);
  tracker.add(1.0);
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(TableA::log.cancel_queries, 1);  // the waits ask the host nothing
}

}  // namespace
