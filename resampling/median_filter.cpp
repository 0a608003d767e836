#include "resampling/median_filter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "device/buffers.hpp"
#include "device/node_frame.hpp"

namespace median_filter {

namespace {

// Both a padded global range and the flat indices of the host array must stay
// below 2^31 work-items.
constexpr uint64_t max_cells = uint64_t{1} << 31;

inline constexpr float middle_weight = 0.333333f;

// Compare-exchange stage of the bitonic network over s[0 .. n): each pair
// (i, i + j) is put in ascending order where (i & k) == 0, else descending.
// The selects keep the exact swap rule "swap when s[i] > s[l]" (resp. "<"),
// so NaN and signed zeros land where the network puts them.
inline void bitonic_stage(float* s, int n, int k, int j) {
  for (int base = 0; base < n; base += 2 * j) {
    float* low = s + base;
    float* high = low + j;
    if ((base & k) == 0) {
      for (int i = 0; i < j; ++i) {
        const float a = low[i];
        const float b = high[i];
        low[i] = (a > b) ? b : a;
        high[i] = (a > b) ? a : b;
      }
    } else {
      for (int i = 0; i < j; ++i) {
        const float a = low[i];
        const float b = high[i];
        low[i] = (a < b) ? b : a;
        high[i] = (a < b) ? a : b;
      }
    }
  }
}

inline void bitonic_sort(float* s, int n) {
  for (int k = 2; k <= n; k *= 2) {
    for (int j = k / 2; j > 0; j /= 2) {
      bitonic_stage(s, n, k, j);
    }
  }
}

// Moves the k-th smallest of s[0 .. n) to s[k], with nothing larger before it
// and nothing smaller after it (samples without NaN).
inline void select_kth(float* s, int n, int k) {
  int lo = 0;
  int hi = n - 1;
  while (lo < hi) {
    const float a = s[lo];
    const float b = s[lo + (hi - lo) / 2];
    const float c = s[hi];
    const float pivot = sycl::max(sycl::min(a, b), sycl::min(sycl::max(a, b), c));
    int i = lo;
    int j = hi;
    while (i <= j) {
      while (s[i] < pivot) ++i;
      while (s[j] > pivot) --j;
      if (i <= j) {
        const float t = s[i];
        s[i] = s[j];
        s[j] = t;
        ++i;
        --j;
      }
    }
    if (k <= j) {
      hi = j;
    } else if (k >= i) {
      lo = i;
    } else {
      break;
    }
  }
}

// ((s[m] + s[m + 1]) + s[m - 1]) * 0.333333 of the sorted samples, m = n / 2,
// found by selection instead of a full sort.
inline float middle_mean_by_selection(float* s, int n) {
  const int m = n / 2;
  select_kth(s, n, m - 1);
  float first = s[m];
  float second = s[m + 1];
  if (second < first) {
    const float t = first;
    first = second;
    second = t;
  }
  for (int i = m + 2; i < n; ++i) {
    const float v = s[i];
    if (v < first) {
      second = first;
      first = v;
    } else if (v < second) {
      second = v;
    }
  }
  return ((first + second) + s[m - 1]) * middle_weight;
}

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

  for (int pass = 0; pass < iterations; ++pass) {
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
        const int bound = (r * r) | 2;
        for (int dy = -r; dy <= r; ++dy) {
          for (int dx = -r; dx <= r; ++dx) {
            if (dx * dx + dy * dy <= bound) {
              const float v = tile[(ly + r + dy) * tile_width + (lx + r + dx)];
              ordinary = ordinary && v <= fill_value;
              const uint32_t bits = sycl::bit_cast<uint32_t>(v);
              positive_zero = positive_zero || bits == 0u;
              negative_zero = negative_zero || bits == 0x80000000u;
              s[n++] = v;
            }
          }
        }
        const sycl::id<2> cell(static_cast<size_t>(row), static_cast<size_t>(col));

        // Ordinary samples without both signed zeros have exactly one sorted
        // order, bit for bit, so any exact selection finds what the network
        // would: much cheaper than 36 passes over 256 entries.
        if (ordinary && !(positive_zero && negative_zero)) {
          out[cell] = middle_mean_by_selection(s, n);
          return;
        }

        // Otherwise the network decides where NaN and signed zeros go. With
        // ordinary samples its stages beyond the next power of two above n
        // move nothing, so the shorter network gives the same bits.
        int length = static_cast<int>(Capacity);
        if (ordinary) {
          length = 2;
          while (length < n) {
            length *= 2;
          }
        }
        for (int i = n; i < length; ++i) {
          s[i] = fill_value;
        }
        bitonic_sort(s, length);

        const int m = n / 2;
        out[cell] = ((s[m] + s[m + 1]) + s[m - 1]) * middle_weight;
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
  if (queue == nullptr || data == nullptr) {
    return VANTOR_STATUS_ERROR;
  }
  // No callback table: a device error is still a failure, answered 3.
  return run_partial_node_frame(median_filter_frame, queue, [&](const NodeCall& call) {
    median_filter::filter<256u>(call.queue, data, params);
    return VANTOR_STATUS_SUCCESS;
  });
}
