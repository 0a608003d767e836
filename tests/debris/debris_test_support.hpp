// Small host fixtures for the debris kernels' work-item functions.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <vector>

#include "debris/debris.hpp"
#include "debris/kernels.hpp"
#include "device/callbacks.hpp"
#include "device/node_call.hpp"
#include "support/default_records.hpp"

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

// The shared default record; parameters(n, n) is one world unit a cell.
inline debris::Parameters parameters(uint32_t n, float world_size) {
  return test_records::debris_defaults(n, world_size);
}

}  // namespace debris_test
