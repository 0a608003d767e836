// Shared helpers of the thermal tests: a recording callback table, a CPU
// queue handle and small field fixtures.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vantor/device.h"
#include "vantor/thermal.h"

namespace thermal_test {

// Everything a node call sent through its callback table.
struct Recording {
  std::vector<double> progress;
  std::vector<std::string> errors;
  std::vector<uint64_t> reserved;
  std::vector<uint64_t> released;
  int cancel_queries = 0;
  // The cancellation query answers true from this query on (1-based); 0: never.
  int cancel_from_query = 0;
  // Runs inside every cancellation query, before it answers.
  std::function<void()> on_cancel_query;

  int calls() const {
    return static_cast<int>(progress.size() + errors.size() + reserved.size() + released.size()) +
           cancel_queries;
  }
};

// The table that records into the current Recording.
HostCallbacks recording_callbacks(Recording& recording);

// An in-order CPU queue handle from CreateSyclQueue("cpu"); closed on destruction.
class CpuQueue {
 public:
  CpuQueue();
  ~CpuQueue();
  CpuQueue(const CpuQueue&) = delete;
  CpuQueue& operator=(const CpuQueue&) = delete;
  void* handle() const { return handle_; }
  sycl::queue& queue() const { return *static_cast<sycl::queue*>(handle_); }

 private:
  void* handle_ = nullptr;
};

// A rows x cols field, row-major.
struct Field {
  int cols = 0;
  int rows = 0;
  std::vector<float> values;

  Field(int cols_, int rows_, float fill = 0.0f)
      : cols(cols_), rows(rows_), values(static_cast<size_t>(cols_) * rows_, fill) {}
  float& at(int x, int y) { return values[static_cast<size_t>(y) * cols + x]; }
  float at(int x, int y) const { return values[static_cast<size_t>(y) * cols + x]; }
  float* data() { return values.data(); }
  double sum() const {
    double s = 0.0;
    for (float v : values) s += v;
    return s;
  }
};

// Deterministic rough terrain for end-to-end runs.
Field rough_terrain(int cols, int rows, float amplitude, uint32_t seed = 1);

// Reads a 2-D buffer back to the host.
std::vector<float> read_buffer(sycl::buffer<float, 2>& buffer);

// Duration that gives exactly `steps` steps on a single-level run
// (level-count argument 1, fraction 1).
float duration_for_steps(int steps);

// A thermal record for a single-level run on cols x rows with cell size 1.
ThermalParameters single_level_parameters(int cols, int rows, int steps);

}  // namespace thermal_test
