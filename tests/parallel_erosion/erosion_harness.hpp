// A node object on the CPU device for driving single kernels in tests.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "support/default_records.hpp"
#include "support/read_back.hpp"
#include "support/suite_device.hpp"

namespace erosion_test {

namespace pe = parallel_erosion;

using test_records::erosion_defaults;

struct Harness {
  sycl::queue queue{suite_device()};
  HostCallbacks callbacks = default_host_callbacks;
  HostCallbacks unit = default_host_callbacks;
  // heights has to be declared first: members are initialised in this order, and the other three
  // take their size from it.
  std::vector<float> heights, flow, sediment, eroded;
  // Declared last, so it is destroyed before the queue and the arrays whose addresses it was
  // given.
  std::unique_ptr<pe::ParallelErosion> node;

  explicit Harness(const pe::Parameters& p, const float* seed_probability = nullptr)
      : heights(static_cast<std::size_t>(p.width) * p.height, 0.0f),
        flow(heights.size(), 0.0f),
        sediment(heights.size(), 0.0f),
        eroded(heights.size(), 0.0f) {
    const NodeCall call{queue, callbacks, unit};
    // The node receives raw pointers into the four arrays, so a test may change their values but
    // must not resize them while the node is in use.
    node = std::make_unique<pe::ParallelErosion>(call, p, heights.data(), seed_probability,
                                                 flow.data(), sediment.data(), eroded.data());
  }
};

}  // namespace erosion_test
