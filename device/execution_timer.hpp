// ExecutionTimer: wall-clock samples on the performance counter, a monotonic
// tick count at a fixed rate.
//
//   ExecutionTimer timer;   // reads the rate, takes the start count
//   ... work ...
//   timer.stop();           // appends the elapsed ticks as one sample
//   double ms = timer.min();
//
// The counter goes through a replaceable seam so tests can present any clock.
#pragma once

#include <cstdint>
#include <vector>

struct PerformanceCounter {
  std::int64_t (*frequency)();  // ticks per second, fixed for the process
  std::int64_t (*count)();      // current tick count, never decreasing
};

// The counter in use; by default the monotonic clock in nanoseconds.
PerformanceCounter performance_counter();
// Installs a counter (a null member restores the default one) and returns the
// previous counter.
PerformanceCounter set_performance_counter(PerformanceCounter counter);

class ExecutionTimer {
 public:
  ExecutionTimer();

  // Takes a new start count; samples already taken stay.
  void start();
  // Appends the ticks elapsed since the start count.
  void stop();
  // Smallest sample in milliseconds; throws std::runtime_error("No
  // measurements is done") when nothing was measured.
  double min() const;
  // Median sample in milliseconds (the mean of the middle two for an even
  // count); throws like min() when nothing was measured.
  double median() const;

  const std::vector<std::int64_t>& samples() const { return samples_; }
  double milliseconds_per_tick() const { return milliseconds_per_tick_; }

 private:
  PerformanceCounter counter_;
  double milliseconds_per_tick_;
  std::int64_t start_ = 0;
  // 64-bit ticks: a run of minutes must not wrap.
  std::vector<std::int64_t> samples_;
};
