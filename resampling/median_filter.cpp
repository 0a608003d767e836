#include "resampling/median_filter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "device/buffers.hpp"
#include "device/kernel_variants.hpp"
#include "device/node_frame.hpp"
#include "device/sycl_toolchain.hpp"
#include "resampling/median_cell.hpp"
#include "resampling/median_cpu_pass.hpp"

namespace median_filter {

namespace {

// Both a padded global range and the flat indices of the host array must stay
// below 2^31 work-items.
constexpr uint64_t max_cells = uint64_t{1} << 31;

}  // namespace

int effective_radius(int32_t radius) { return std::clamp<int32_t>(radius, 1, max_radius); }

int work_group_side(const sycl::device& device, int r) {
  const size_t max_items = device.get_info<sycl::info::device::max_work_group_size>();
  const uint64_t local_bytes = device.get_info<sycl::info::device::local_mem_size>();
  for (int side = preferred_group_side; side >= 1; side /= 2) {
    const uint64_t tile_side = static_cast<uint64_t>(side + 2 * r);
    if (static_cast<size_t>(side) * static_cast<size_t>(side) <= max_items &&
        tile_side * tile_side * sizeof(float) <= local_bytes) {
      return side;
    }
  }
  return 0;
}

template <unsigned Capacity>
void filter(sycl::queue& queue, float* data, const Parameters& parameters) {
  static_assert((Capacity & (Capacity - 1)) == 0, "the bitonic network needs a power of two");
  static_assert(Capacity >= 213, "a radius of 8 gathers 213 samples");
  static_assert(Capacity == cpu_pass_capacity, "the CPU forms are built for one capacity");

  if (uint64_t{parameters.size} * parameters.size >= max_cells) {
    throw sycl::exception(sycl::make_error_code(sycl::errc::invalid),
                          "The median filter grid holds 2^31 cells or more");
  }
  const int size = static_cast<int>(parameters.size);
  const int r = effective_radius(parameters.radius);
  const int iterations = std::max<int32_t>(parameters.iterations, 0);
  // Without a host array the grid would be a one-cell placeholder that the
  // kernels, sized by `size`, would read far past.
  if (size == 0 || iterations == 0 || data == nullptr) {
    return;
  }
  const int side_fit = work_group_side(queue.get_device(), r);
  if (side_fit == 0) {
    throw sycl::exception(sycl::make_error_code(sycl::errc::nd_range),
                          "The device cannot hold one median filter work-group");
  }
  // Pad the launch to whole work-groups; the extra work-items store nothing.
  int side = side_fit;
  auto padded_extent = [&](int s) { return (static_cast<size_t>(size) + s - 1) / s * s; };
  while (side > 1 && uint64_t{padded_extent(side)} * padded_extent(side) >= max_cells) {
    side /= 2;
  }
  const size_t padded = padded_extent(side);
  const sycl::range<2> grid_range(size, size);
  const sycl::nd_range<2> launch(sycl::range<2>(padded, padded), sycl::range<2>(side, side));
  const int tile_width = side + 2 * r;

  sycl::buffer<float, 2> grid = create_buffer(data, grid_range, queue, true);
  sycl::buffer<float, 2> scratch(grid_range);

  // On the CPU a work-group gains nothing from its tile: the CPU forms read
  // the grid directly and share work between neighbouring cells. They keep
  // several kilobytes per work-item, which a device running a work-group's
  // items together on one thread's stack (pocl) cannot hold.
  const bool cpu = toolchain::runs_work_items_on_host_threads(queue.get_device());
  for (int pass = 0; pass < iterations; ++pass) {
    if (cpu) {
      kernel_variants::chosen_kernels(cpu_pass_kernels_by_level).pass(queue, grid, scratch, size, r);
      std::swap(grid, scratch);
      continue;
    }
    queue.submit([&](sycl::handler& h) {
      sycl::accessor in{grid, h, sycl::read_only};
      sycl::accessor out{scratch, h, sycl::write_only, sycl::no_init};
      sycl::local_accessor<float, 1> tile(sycl::range<1>(tile_width * tile_width), h);
      h.parallel_for(launch, [=](sycl::nd_item<2> item) {
        const int ly = static_cast<int>(item.get_local_id(0));
        const int lx = static_cast<int>(item.get_local_id(1));
        const int row = static_cast<int>(item.get_global_id(0));
        const int col = static_cast<int>(item.get_global_id(1));
        const bool inside = row < size && col < size;
        // Every item loads its whole window; neighbouring windows overlap
        // and store equal values.
        if (inside) {
          for (int dy = -r; dy <= r; ++dy) {
            const size_t y = static_cast<size_t>(sycl::clamp(row + dy, 0, size - 1));
            for (int dx = -r; dx <= r; ++dx) {
              const size_t x = static_cast<size_t>(sycl::clamp(col + dx, 0, size - 1));
              tile[(ly + r + dy) * tile_width + (lx + r + dx)] = in[sycl::id<2>(y, x)];
            }
          }
        }
        sycl::group_barrier(item.get_group());
        if (!inside) {
          return;
        }

        float s[Capacity];
        int n = 0;
        bool ordinary = true;  // every sample at or below the fill value, no NaN
        bool positive_zero = false;
        bool negative_zero = false;
        for (int dy = -r; dy <= r; ++dy) {
          for (int dx = -r; dx <= r; ++dx) {
            if (in_disc(r, dy, dx)) {
              const float v = tile[(ly + r + dy) * tile_width + (lx + r + dx)];
              note_sample(v, ordinary, positive_zero, negative_zero);
              s[n++] = v;
            }
          }
        }
        const sycl::id<2> cell(static_cast<size_t>(row), static_cast<size_t>(col));
        out[cell] = middle_mean<Capacity>(s, n, ordinary, positive_zero, negative_zero);
      });
    });
    std::swap(grid, scratch);
  }

  // After an odd number of passes the result sits in the buffer created as
  // scratch; bring it into the one over the host array.
  if (iterations % 2 == 1) {
    queue.submit([&](sycl::handler& h) {
      sycl::accessor src{grid, h, sycl::read_only};
      sycl::accessor dst{scratch, h, sycl::write_only, sycl::no_init};
      h.parallel_for(grid_range, [=](sycl::item<2> it) { dst[it] = src[it]; });
    });
  }
}

template void filter<256u>(sycl::queue&, float*, const Parameters&);

}  // namespace median_filter

VANTOR_API int MedianFilter(void* queue, float* data, MedianFilterParameters params) {
  // No callback table at all, so no message: a refusal, like a device error,
  // is the status 3 alone. The device layer's table is not the filter's to
  // write to (a host may give CreateSyclQueue one it never expects a node to
  // call).
  if (queue == nullptr || data == nullptr) return VANTOR_STATUS_ERROR;
  return run_partial_node_frame(median_filter_frame, queue, [&](const NodeCall& call) {
    median_filter::filter<256u>(call.queue, data, params);
    return VANTOR_STATUS_SUCCESS;
  });
}
