// Fixtures of the dune tests: a CPU queue handle, records and small fields.
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vantor/device.h"
#include "vantor/dunes.h"

namespace dune_test {

// An in-order CPU queue from CreateSyclQueue("cpu"), shared by the tests.
inline void* cpu_queue_handle() {
  static void* handle = CreateSyclQueue("cpu", nullptr);
  return handle;
}
inline sycl::queue& cpu_queue() { return *static_cast<sycl::queue*>(cpu_queue_handle()); }

// A record with unit rise g = 1 (world_size = width x height_scale).
inline DuneParameters parameters(int width, int height, float duration) {
  DuneParameters p{};
  p.width = width;
  p.height = height;
  p.duration = duration;
  p.repose_angle = 33.0f;
  p.world_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  return p;
}

// Duration whose ceil(duration x 2560) is `steps`.
inline float duration_for_steps(int steps) { return (static_cast<float>(steps) - 0.5f) / 2560.0f; }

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
