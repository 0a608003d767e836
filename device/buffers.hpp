// create_buffer: a host array as a SYCL buffer with the engine's rules.
//
//   auto heights = create_buffer(host_heights, sycl::range<2>(h, w), queue, true);
//
// - null host: a one-cell placeholder (extent 1 in every dimension), no host
//   memory, nothing written back;
// - CPU device: the buffer works in the host array itself (use_host_ptr);
// - other devices: initialised from the host array;
// - write_back false: nothing is copied back when the last copy goes; true:
//   the host array receives the contents then (the destruction waits).
#pragma once

#include <sycl/sycl.hpp>

template <class T, int N>
sycl::buffer<T, N> create_buffer(T* host, sycl::range<N> extents, sycl::queue& queue, bool write_back) {
  if (host == nullptr) {
    sycl::range<N> one = extents;
    for (int d = 0; d < N; ++d) one[d] = 1;
    return sycl::buffer<T, N>(one);
  }
  sycl::buffer<T, N> buffer = queue.get_device().is_cpu()
                                  ? sycl::buffer<T, N>(host, extents, {sycl::property::buffer::use_host_ptr()})
                                  : sycl::buffer<T, N>(host, extents);
  if (!write_back) buffer.set_final_data(nullptr);
  return buffer;
}
