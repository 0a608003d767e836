// Fixtures of the dune tests: a CPU queue handle and a small terrain.
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/cpu_queue.hpp"
#include "support/default_records.hpp"
#include "vantor/dunes.h"

namespace dune_test {

// One CPU queue for all dune tests, opened through the C interface.
inline CpuQueue& shared_cpu_queue() {
  static CpuQueue queue;
  return queue;
}
inline void* cpu_queue_handle() { return shared_cpu_queue().handle(); }
inline sycl::queue& cpu_queue() { return shared_cpu_queue().queue(); }

using test_records::dune_defaults;
using test_records::dune_duration_for_steps;

// Bedrock, sand and a trail array filled with junk, for one call.
struct Terrain {
  int width, height;
  std::vector<float> surface, sand, trails;

  Terrain(int w, int h) : width(w), height(h), surface(w * h), sand(w * h), trails(w * h, 123.0f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        surface[y * w + x] = 2.0f * std::sin(0.21f * x) * std::cos(0.13f * y) + 0.05f * x;
        sand[y * w + x] = 1.5f + std::sin(0.5f * x + 0.3f * y) + ((x * 7 + y * 3) % 5 == 0 ? 3.0f : 0.0f);
      }
  }
  double sand_sum() const {
    double s = 0.0;
    for (float v : sand) s += v;
    return s;
  }
};

}  // namespace dune_test
