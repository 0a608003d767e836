// Shared pieces of the flow and colour transport tests: a CPU queue with a
// node call for building node objects, buffer read-back and small fields.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <vector>

#include "device/callbacks.hpp"
#include "device/node_frame.hpp"

namespace flow_test {

// A queue and the NodeCall a node object is built from, without the frame.
struct NodeHarness {
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  HostCallbacks callbacks = default_host_callbacks;
  HostCallbacks unit_callbacks = default_host_callbacks;
  NodeCall call() { return NodeCall{queue, callbacks, unit_callbacks}; }
};

inline std::vector<float> read_buffer(sycl::buffer<float, 2>& buffer) {
  const sycl::range<2> size = buffer.get_range();
  sycl::host_accessor in{buffer, sycl::read_only};
  std::vector<float> out(size.size());
  for (std::size_t r = 0; r < size[0]; ++r)
    for (std::size_t c = 0; c < size[1]; ++c) out[r * size[1] + c] = in[sycl::id<2>(r, c)];
  return out;
}

inline void write_buffer(sycl::buffer<float, 2>& buffer, const std::vector<float>& values) {
  const sycl::range<2> size = buffer.get_range();
  sycl::host_accessor out{buffer, sycl::write_only};
  for (std::size_t r = 0; r < size[0]; ++r)
    for (std::size_t c = 0; c < size[1]; ++c) out[sycl::id<2>(r, c)] = values[r * size[1] + c];
}

// A width x height field, row-major, filled by f(x, y).
template <typename F>
std::vector<float> field(int width, int height, F f) {
  std::vector<float> values(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) values[static_cast<std::size_t>(y) * width + x] = f(x, y);
  return values;
}

}  // namespace flow_test
