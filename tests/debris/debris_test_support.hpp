// Small host fixtures for the debris kernels' work-item functions.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <vector>

#include "debris/debris.hpp"
#include "debris/kernels.hpp"
#include "device/callbacks.hpp"
#include "device/node_call.hpp"

namespace debris_test {

// A row-major grid read like a 2-D accessor.
struct Grid {
  std::size_t rows, cols;
  std::vector<float> values;
  Grid(std::size_t r, std::size_t c, float fill = 0.0f) : rows(r), cols(c), values(r * c, fill) {}
  sycl::range<2> get_range() const { return sycl::range<2>(rows, cols); }
  float& operator[](sycl::id<2> i) { return values[i[0] * cols + i[1]]; }
  const float& operator[](sycl::id<2> i) const { return values[i[0] * cols + i[1]]; }
  float& at(std::size_t x, std::size_t y) { return values[y * cols + x]; }
  float at(std::size_t x, std::size_t y) const { return values[y * cols + x]; }
  float* data() { return values.data(); }
};

// What a node body gets from the frame: the default callbacks.
struct DefaultCall {
  HostCallbacks unit = default_host_callbacks;
  NodeCall call;
  explicit DefaultCall(sycl::queue& q) : call{q, default_host_callbacks, unit} {}
};

inline debris::Parameters parameters(uint32_t n, float world_size) {
  debris::Parameters p{};
  p.resolution = n;
  p.world_size = world_size;
  p.height_scale = 1.0f;
  p.particle_count = 0;
  p.max_size = 5.0f;
  p.min_size = 1.0f;
  p.friction = 0.5f;
  p.bounce = 0.5f;
  return p;
}

}  // namespace debris_test
