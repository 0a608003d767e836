// Copies between host vectors and device data (buffers and device arrays),
// row by row as the engine lays out a field.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <vector>

#include "device/usm_ptr.hpp"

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

// `count` values from device memory, after the queue's work so far.
template <class T>
std::vector<T> read_back(sycl::queue& queue, const T* device_data, std::size_t count) {
  std::vector<T> out(count);
  if (count != 0) queue.memcpy(out.data(), device_data, count * sizeof(T)).wait();
  return out;
}

template <class T, int N>
std::vector<T> read_back(const usm_ptr<T, N>& array) {
  if (array.count() == 0) return {};
  return read_back(array.queue(), array.get(), array.count());
}
