// What the flow and colour transport tests add to tests/support: a node call
// for building node objects without the frame, and small fields.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <vector>

#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "support/suite_device.hpp"

namespace flow_test {

// A queue and the NodeCall a node object is built from, without the frame.
struct NodeHarness {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  HostCallbacks callbacks = default_host_callbacks;
  HostCallbacks unit_callbacks = default_host_callbacks;
  NodeCall call() { return NodeCall{queue, callbacks, unit_callbacks}; }
};

// A width x height field, row-major, filled by f(x, y).
template <typename F>
std::vector<float> field(int width, int height, F f) {
  std::vector<float> values(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) values[static_cast<std::size_t>(y) * width + x] = f(x, y);
  return values;
}

}  // namespace flow_test
