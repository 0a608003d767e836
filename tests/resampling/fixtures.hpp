// Fixtures shared by the resampling and median filter tests.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <random>
#include <vector>

#include "support/suite_device.hpp"

inline sycl::queue& cpu_queue() {
  static sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  return queue;
}

// count values drawn uniformly from [low, high); the same seed gives the same values.
inline std::vector<float> random_values(std::size_t count, unsigned seed, float low, float high) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = value(engine);
  return values;
}
