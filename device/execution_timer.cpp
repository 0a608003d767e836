/*
 * Measures elapsed time as raw ticks and converts them to milliseconds only when a result is asked
 * for. The installed counter is shared by the process, and each timer copies it on construction,
 * so replacing it affects only timers created later.
 */
#include "device/execution_timer.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t monotonic_frequency() {
  // Ticks per second is the inverse of the clock period: a period of 1/1000000000 s gives
  // 1000000000.
  return static_cast<std::int64_t>(Clock::period::den / Clock::period::num);
}
std::int64_t monotonic_count() {
  return static_cast<std::int64_t>(Clock::now().time_since_epoch().count());
}

constexpr PerformanceCounter monotonic_counter{&monotonic_frequency, &monotonic_count};
PerformanceCounter installed = monotonic_counter;

}  // namespace

PerformanceCounter performance_counter() { return installed; }

PerformanceCounter set_performance_counter(PerformanceCounter counter) {
  const PerformanceCounter previous = installed;
  installed.frequency = counter.frequency != nullptr ? counter.frequency : monotonic_frequency;
  installed.count = counter.count != nullptr ? counter.count : monotonic_count;
  return previous;
}

ExecutionTimer::ExecutionTimer()
    : counter_(installed),
      milliseconds_per_tick_(1000.0 / static_cast<double>(counter_.frequency())),
      start_(counter_.count()) {}

void ExecutionTimer::start() { start_ = counter_.count(); }

// The start count is not moved, so a second stop() without start() measures from the same
// beginning.
void ExecutionTimer::stop() { samples_.push_back(counter_.count() - start_); }

double ExecutionTimer::min() const {
  if (samples_.empty()) throw std::runtime_error("No measurements is done");
  return static_cast<double>(*std::min_element(samples_.begin(), samples_.end())) *
         milliseconds_per_tick_;
}

double ExecutionTimer::median() const {
  if (samples_.empty()) throw std::runtime_error("No measurements is done");
  std::vector<std::int64_t> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  if (n % 2 != 0) return static_cast<double>(sorted[n / 2]) * milliseconds_per_tick_;
  // For ticks 1, 2, 3 and 10 this gives 2.5 ticks; halving the factor instead of the integer sum
  // keeps the half.
  return (milliseconds_per_tick_ * 0.5) * static_cast<double>(sorted[n / 2 - 1] + sorted[n / 2]);
}
