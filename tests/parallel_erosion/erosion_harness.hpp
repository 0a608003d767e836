// A node object on the CPU device for driving single kernels in tests.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "parallel_erosion/parallel_erosion.hpp"

namespace erosion_test {

namespace pe = parallel_erosion;

// Defaults close to what a host passes; k (the cell size) is 1 on a level of
// `width` columns.
inline pe::Parameters default_parameters(int32_t width, int32_t height) {
  pe::Parameters p{};
  p.width = width;
  p.height = height;
  p.horizontal_size = static_cast<float>(width);
  p.vertical_scale = 1.0f;
  p.feature_size = 0.1f * static_cast<float>(width);
  p.duration = 4.0f;
  p.seed = 1234u;
  p.strength = 1.0f;
  p.shaping_strength = 0.5f;
  p.shaping_blend = 0.5f;
  p.shaping_scale = 0.0f;
  p.slope_factor = 1.0f;
  p.limit_angle = 30.0f;
  p.low_slope_rate = 0.5f;
  p.low_slope_angle = 5.0f;
  p.band_rate = 0.5f;
  p.band_angle = 20.0f;
  p.strength_blend = 0.5f;
  return p;
}

template <class T>
std::vector<T> read_back(sycl::buffer<T, 2>& buffer) {
  sycl::host_accessor a{buffer, sycl::read_only};
  const auto r = buffer.get_range();
  std::vector<T> out(r[0] * r[1]);
  for (std::size_t y = 0; y < r[0]; ++y)
    for (std::size_t x = 0; x < r[1]; ++x) out[y * r[1] + x] = a[sycl::id<2>(y, x)];
  return out;
}

template <class T>
void fill(sycl::buffer<T, 2>& buffer, const std::vector<T>& values) {
  sycl::host_accessor a{buffer, sycl::write_only};
  const auto r = buffer.get_range();
  for (std::size_t y = 0; y < r[0]; ++y)
    for (std::size_t x = 0; x < r[1]; ++x) a[sycl::id<2>(y, x)] = values[y * r[1] + x];
}

template <class T>
sycl::buffer<T, 2> make_buffer(std::size_t rows, std::size_t cols, const std::vector<T>& values) {
  sycl::buffer<T, 2> b{sycl::range<2>(rows, cols)};
  fill(b, values);
  return b;
}

struct Harness {
  sycl::queue queue{sycl::cpu_selector_v};
  HostCallbacks callbacks = default_host_callbacks;
  HostCallbacks unit = default_host_callbacks;
  std::vector<float> heights, flow, sediment, eroded;
  std::unique_ptr<pe::ParallelErosion> node;

  explicit Harness(const pe::Parameters& p, const float* seed_probability = nullptr)
      : heights(static_cast<std::size_t>(p.width) * p.height, 0.0f),
        flow(heights.size(), 0.0f),
        sediment(heights.size(), 0.0f),
        eroded(heights.size(), 0.0f) {
    const NodeCall call{queue, callbacks, unit};
    node = std::make_unique<pe::ParallelErosion>(call, p, heights.data(), seed_probability,
                                                 flow.data(), sediment.data(), eroded.data());
  }
};

}  // namespace erosion_test
