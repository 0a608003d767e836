/*
 * Answers whether a device allocation is likely to fit and how much memory a node should announce.
 * memory_estimate turns field sizes into bytes, reservation_amount raises such an estimate to a
 * floor, and is_memory_sufficient tests a byte count by really allocating it. The functions keep
 * no state between calls.
 */
#include "device/memory.hpp"

#include "device/device_selection.hpp"

#include <algorithm>

void throw_device_allocation_error() {
  throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                        "Failed to allocate memory on device");
}

bool is_memory_sufficient(sycl::queue& queue, std::uint64_t bytes) {
  try {
    if (queue.get_device().is_cpu()) return true;
  } catch (const std::exception&) {
    return false;
  }
  // A request that does not fit the address space cannot succeed.
  if (bytes > std::numeric_limits<std::size_t>::max() - probe_headroom_bytes) return false;
  try {
    // Silent: not even errors of earlier work may reach the host here.
    SuppressAsyncErrors guard(queue, PendingAsyncErrors::dropped);
    try {
      // The block is only a trial and is freed at once, so a true answer reserves nothing for the
      // caller.
      void* block = sycl::malloc_device(bytes + probe_headroom_bytes, queue);
      guard.deliver_suppressed();
      if (block == nullptr) return false;
      sycl::free(block, queue);
      return true;
    } catch (const std::exception&) {
      try {
        guard.deliver_suppressed();
      } catch (...) {
      }
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

std::uint64_t reservation_amount(const sycl::device& device, std::uint64_t estimate_bytes) {
  if (counts_as_discrete_gpu(device)) return reservation_floor_bytes;
  return std::max(estimate_bytes, reservation_floor_bytes);
}

std::uint64_t memory_estimate(std::int32_t width, std::int32_t height, std::uint64_t bytes_per_cell) {
  const std::uint64_t w = width > 0 ? static_cast<std::uint64_t>(width) : 0;
  const std::uint64_t h = height > 0 ? static_cast<std::uint64_t>(height) : 0;
  const std::uint64_t cells = w * h;  // < 2^62, cannot wrap
  // Dividing the maximum keeps the test itself from wrapping, and the zero check protects that
  // division. For example, 4096 x 4096 cells of 16 bytes give 268435456.
  if (bytes_per_cell != 0 && cells > std::numeric_limits<std::uint64_t>::max() / bytes_per_cell)
    return std::numeric_limits<std::uint64_t>::max();
  return cells * bytes_per_cell;
}
