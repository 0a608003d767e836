// Field fixtures of the thermal tests; callbacks, queue, read-back and
// records come from tests/support.
#pragma once

#include <cstdint>
#include <vector>

#include "support/cpu_queue.hpp"
#include "support/default_records.hpp"
#include "support/read_back.hpp"
#include "support/recording_callbacks.hpp"

namespace thermal_test {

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

}  // namespace thermal_test
