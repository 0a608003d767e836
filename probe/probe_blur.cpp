// The probe's buffers, blur and copy kernels, ping-pong rule and Blur.
#include <algorithm>
#include <cstdint>
#include <string>

#include "device/callbacks.hpp"
#include "device/refusal.hpp"
#include "probe/probe.hpp"

namespace probe {

// Blurs a square field by passing it back and forth between two buffers, and holds the buffer
// helpers the benchmarks share. The destination works directly in the caller's array on CPUs and
// integrated GPUs, while the source is a separate buffer that kernels may overwrite. Blur checks
// its arguments, runs the passes with a handle swap after each, lets finish_passes bring the
// newest field into the destination, and then forces the copy back. Kernels are only queued here;
// their accessors make the runtime order each pass after the one it reads from.
Buffer create_buffer(float* host, sycl::range<2> range, sycl::queue& queue) {
  if (host == nullptr) return Buffer(sycl::range<2>(1, 1));
  const sycl::device device = queue.get_device();
  // Only a discrete GPU keeps a device copy; elsewhere the device works in
  // the host array.
  const bool discrete = device.is_gpu() && is_gpu_type(device) && !reports_host_unified_memory(device);
  if (device.is_cpu() || (device.is_gpu() && !discrete))
    return Buffer(host, range, sycl::property_list{sycl::property::buffer::use_host_ptr()});
  return Buffer(host, range);
}

// The const pointer selects the constructor without write back, so passes can write into this
// buffer while the caller's array stays as it was.
Buffer read_only_buffer(const float* host, sycl::range<2> range) { return Buffer(host, range); }

// Checks in order and returns the first refusal only. The 64-bit size holds both the signed and
// the unsigned sizes of the callers without wrapping.
std::string field_refusal(const void* queue, const float* input, std::string_view input_name, const float* output,
                          std::string_view output_name, std::int64_t size) {
  if (queue == nullptr) return "Error: queue must not be null";
  if (input == nullptr) return "Error: " + std::string(input_name) + " must not be null";
  if (output == nullptr) return "Error: " + std::string(output_name) + " must not be null";
  if (size <= 0 || size > INT32_MAX) return "Error: size must be between 1 and 2147483647";
  return {};
}

void blur(sycl::queue& queue, Buffer& in, Buffer& out) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor src(in, h, sycl::read_only);
    sycl::accessor dst(out, h, sycl::write_only);
    const std::size_t rows = in.get_range()[0], cols = in.get_range()[1];
    h.parallel_for(in.get_range(), [=](sycl::id<2> i) {
      const std::size_t y = i[0], x = i[1];
      // Neighbours outside the field repeat the edge cell. The indices are unsigned, so y - 1 at
      // row 0 would wrap to a huge value; with 4 rows, row 3 uses itself as the row below.
      const std::size_t yu = y > 0 ? y - 1 : 0, yd = y + 1 < rows ? y + 1 : rows - 1;
      const std::size_t xl = x > 0 ? x - 1 : 0, xr = x + 1 < cols ? x + 1 : cols - 1;
      const float c = src[y][x];
      const float N = src[yu][x], S = src[yd][x], W = src[y][xl], E = src[y][xr];
      const float NW = src[yu][xl], NE = src[yu][xr], SW = src[yd][xl], SE = src[yd][xr];
      // The weights 4/16, 2/16 and 1/16 add up to 1, so a constant field is unchanged. A lone 16
      // among zeros becomes 4, its side neighbours 2 and its corner neighbours 1. Regrouping the
      // sums can change the last bits of the result.
      dst[y][x] = (0.25f * c + 0.125f * (((N + W) + E) + S)) + 0.0625f * (((NW + NE) + SW) + SE);
    });
  });
}

void copy(sycl::queue& queue, Buffer& in, Buffer& out) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor src(in, h, sycl::read_only);
    sycl::accessor dst(out, h, sycl::write_only);
    h.parallel_for(in.get_range(), [=](sycl::id<2> i) { dst[i] = src[i]; });
  });
}

void finish_passes(sycl::queue& queue, std::int32_t passes, Buffer*& first, Buffer*& second) {
  // After 3 passes from A into B the newest field is in B, but the last swap left first on B, so
  // one more swap makes second name it. After 2 passes it is in A, named by first, and has to be
  // copied into B.
  if (passes % 2 != 0)
    std::swap(first, second);
  else
    copy(queue, *first, *second);
}

}  // namespace probe

VANTOR_API bool Blur(void* queue_handle, const float* src, float* dst, int32_t size, int32_t passes,
                     const HostCallbacks* callbacks) {
  // The kernels run over size x size: a missing array or an empty field
  // would be overrun or meaningless.
  if (const std::string why = probe::field_refusal(queue_handle, src, "src", dst, "dst", size); !why.empty()) {
    refuse(callbacks, why);
    return false;
  }
  const HostCallbacks table = callbacks != nullptr ? *callbacks : default_host_callbacks;
  sycl::queue& queue = *static_cast<sycl::queue*>(queue_handle);
  try {
    const sycl::range<2> range(static_cast<std::size_t>(size), static_cast<std::size_t>(size));
    probe::Buffer destination = probe::create_buffer(dst, range, queue);
    probe::Buffer source = probe::read_only_buffer(src, range);
    probe::Buffer* first = &source;
    probe::Buffer* second = &destination;
    // With 0 passes the loop is skipped and finish_passes takes its even branch, so dst receives a
    // plain copy of src.
    for (int32_t pass = 0; pass < passes; ++pass) {
      probe::blur(queue, *first, *second);
      std::swap(first, second);
    }
    probe::finish_passes(queue, passes, first, second);
    // Surface failures of the last kernels and of the copy back here, not in
    // the buffers' release, where they would be lost.
    queue.wait_and_throw();
    { sycl::host_accessor written(destination, sycl::read_only); }
    return true;
  } catch (const std::exception& e) {
    report_info(table, "Exception caught:");
    report_info(table, e.what());
  } catch (...) {
    report_info(table, "Exception caught:");
    report_info(table, "unknown error");
  }
  return false;
}
