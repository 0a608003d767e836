// Device allocation and the node frame's memory probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

#include "device/async_errors.hpp"

inline constexpr std::uint64_t probe_headroom_bytes = 256ull << 20;  // 256 MiB
inline constexpr std::uint64_t reservation_floor_bytes = 64ull << 20;  // 64 MiB

// The error every failed device allocation becomes; the frame answers 2.
[[noreturn]] void throw_device_allocation_error();

// Typed device allocation of count elements aligned to T. A count of 0 gives
// null; failure throws the SYCL memory-allocation error "Failed to allocate
// memory on device". Asynchronous errors raised by the allocation are
// dropped, those pending before it are delivered.
template <class T>
T* allocate_memory(std::uint64_t count, sycl::queue& queue) {
  if (count == 0) return nullptr;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw_device_allocation_error();
  T* data = nullptr;
  {
    SuppressAsyncErrors guard(queue);
    data = static_cast<T*>(sycl::aligned_alloc_device(alignof(T), count * sizeof(T), queue));
    guard.deliver_suppressed();
  }
  if (data == nullptr) throw_device_allocation_error();
  return data;
}

// Trial allocation of bytes + 256 MiB on a non-CPU device (true at once on a
// CPU). Never throws a standard exception.
bool is_memory_sufficient(sycl::queue& queue, std::uint64_t bytes);

// A GPU without host-unified memory (GpuDiscrete).
bool is_discrete_gpu(const sycl::device& device);

// Amount announced through reserve_memory / release_memory: 64 MiB on a
// discrete GPU, else max(estimate, 64 MiB).
std::uint64_t reservation_amount(const sycl::device& device, std::uint64_t estimate_bytes);

// width × height × bytes_per_cell from the signed 32-bit record sizes; a
// negative size counts as 0 and the product saturates instead of wrapping.
std::uint64_t memory_estimate(std::int32_t width, std::int32_t height, std::uint64_t bytes_per_cell);
