#include "resampling/median_filter.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// What the filter makes of one cell's n gathered samples s[0 .. n) (s holds
// Capacity entries). `ordinary`: every sample at or below the fill value, no
// NaN; the zero flags tell which signed zeros occur.
template <unsigned Capacity>
inline float middle_mean(float* s, int n, bool ordinary, bool positive_zero, bool negative_zero) {
  // Ordinary samples without both signed zeros have exactly one sorted
  // order, bit for bit, so any exact selection finds what the network
  // would: much cheaper than 36 passes over 256 entries.
  if (ordinary && !(positive_zero && negative_zero)) {
    return middle_mean_by_selection(s, n);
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
  return ((s[m] + s[m + 1]) + s[m - 1]) * middle_weight;
}

// Flags of one sample for middle_mean.
inline void note_sample(float v, bool& ordinary, bool& positive_zero, bool& negative_zero) {
  ordinary = ordinary && v <= fill_value;
  const uint32_t bits = sycl::bit_cast<uint32_t>(v);
  positive_zero = positive_zero || bits == 0u;
  negative_zero = negative_zero || bits == 0x80000000u;
}

// The disc of radius R, rows outer: the order the samples are gathered in.
struct Offset {
  int dy, dx;
};

constexpr bool in_disc(int r, int dy, int dx) { return dx * dx + dy * dy <= ((r * r) | 2); }

template <int R>
struct Disc {
  static constexpr int count = [] {
    int n = 0;
    for (int dy = -R; dy <= R; ++dy)
      for (int dx = -R; dx <= R; ++dx) n += in_disc(R, dy, dx) ? 1 : 0;
    return n;
  }();
  static constexpr std::array<Offset, count> offsets = [] {
    std::array<Offset, count> o{};
    int n = 0;
    for (int dy = -R; dy <= R; ++dy)
      for (int dx = -R; dx <= R; ++dx)
        if (in_disc(R, dy, dx)) o[n++] = Offset{dy, dx};
    return o;
  }();
};

// One compare-exchange: the smaller value goes to `low`, the larger to `high`.
struct Comparator {
  uint8_t low, high;
};

// Batcher's odd-even merge sort over n entries, reduced to the comparators
// that decide entries m - 1, m and m + 1 (m = n / 2). Comparators reaching
// past n are dropped: entries there would be +inf and never move. Writes the
// network to `out` (when given) and answers its length.
constexpr int middle_network(int n, Comparator* out) {
  std::vector<Comparator> all;
  int p2 = 1;
  while (p2 < n) p2 *= 2;
  for (int p = 1; p < p2; p *= 2)
    for (int k = p; k >= 1; k /= 2)
      for (int j = k % p; j + k < p2; j += 2 * k)
        for (int i = 0; i < k && i + j + k < p2; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
            all.push_back(Comparator{static_cast<uint8_t>(i + j), static_cast<uint8_t>(i + j + k)});
  // Walk back from the three outputs, keeping what feeds them.
  // Bytes, not std::vector<bool>: clang cannot evaluate the bit vector in
  // a constant expression with libstdc++.
  std::vector<unsigned char> needed(static_cast<size_t>(n), 0);
  const int m = n / 2;
  needed[m - 1] = needed[m] = needed[m + 1] = 1;
  std::vector<unsigned char> keep(all.size(), 0);
  int kept = 0;
  for (size_t c = all.size(); c-- > 0;) {
    if (needed[all[c].low] || needed[all[c].high]) {
      keep[c] = 1;
      needed[all[c].low] = needed[all[c].high] = 1;
      ++kept;
    }
  }
  if (out != nullptr) {
    for (size_t c = 0; c < all.size(); ++c)
      if (keep[c]) *out++ = all[c];
  }
  return kept;
}

template <int N>
struct MiddleNetwork {
  static constexpr int size = middle_network(N, nullptr);
  static constexpr std::array<Comparator, size> comparators = [] {
    std::array<Comparator, size> c{};
    middle_network(N, c.data());
    return c;
  }();
};

// Cells a work-item of the CPU form filters: consecutive cells of a row, each
// sample of the disc held for all of them side by side, so every comparator
// of the network is one vector min and max across the cells.
constexpr int strip_cells = 8;

// One pass over `strip_cells` cells of row `row` from column `first`: the
// samples of all cells are gathered, sorted far enough by the network and
// averaged. Interior strips read their disc without clamps.
template <int R, bool Interior, unsigned Capacity>
inline void filter_strip(const float* in, float* out, int size, int row, int first) {
  constexpr int L = strip_cells;
  constexpr int n = Disc<R>::count;
  constexpr int m = n / 2;
  const float* rows[2 * R + 1];
  for (int dy = -R; dy <= R; ++dy) {
    rows[dy + R] = in + static_cast<size_t>(sycl::clamp(row + dy, 0, size - 1)) * size;
  }
  float s[n][L];
  int plain[L];  // the cell's samples are ordinary without both signed zeros
  {
    int unusual[L] = {}, positive_zero[L] = {}, negative_zero[L] = {};
    for (int k = 0; k < n; ++k) {
      const Offset o = Disc<R>::offsets[k];
      const float* source = rows[o.dy + R];
      for (int l = 0; l < L; ++l) {
        const float v = Interior ? source[first + o.dx + l] : source[sycl::clamp(first + o.dx + l, 0, size - 1)];
        s[k][l] = v;
        const uint32_t bits = sycl::bit_cast<uint32_t>(v);
        unusual[l] |= !(v <= fill_value);
        positive_zero[l] |= bits == 0u;
        negative_zero[l] |= bits == 0x80000000u;
      }
    }
    for (int l = 0; l < L; ++l) plain[l] = !(unusual[l] | (positive_zero[l] & negative_zero[l]));
  }
  const int cells = sycl::min(L, size - first);
  // Cells the network cannot decide take the per-cell path, from the
  // samples as gathered.
  float special[L];
  for (int l = 0; l < cells; ++l) {
    if (plain[l]) continue;
    float t[Capacity];
    bool ordinary = true, pz = false, nz = false;
    for (int k = 0; k < n; ++k) {
      t[k] = s[k][l];
      note_sample(t[k], ordinary, pz, nz);
    }
    special[l] = middle_mean<Capacity>(t, n, ordinary, pz, nz);
  }
  for (const Comparator& c : MiddleNetwork<n>::comparators) {
    float* a = s[c.low];
    float* b = s[c.high];
    // Separate loops for the two ends: the vectoriser takes each as one
    // min or max across the cells.
    float x[L], y[L];
    for (int l = 0; l < L; ++l) {
      x[l] = a[l];
      y[l] = b[l];
    }
    for (int l = 0; l < L; ++l) a[l] = y[l] < x[l] ? y[l] : x[l];
    for (int l = 0; l < L; ++l) b[l] = x[l] < y[l] ? y[l] : x[l];
  }
  float* target = out + static_cast<size_t>(row) * size + first;
  for (int l = 0; l < cells; ++l) {
    target[l] = plain[l] ? ((s[m][l] + s[m + 1][l]) + s[m - 1][l]) * middle_weight : special[l];
  }
}

template <int R, unsigned Capacity>
void submit_strip_pass(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to, int size) {
  const int strips = (size + strip_cells - 1) / strip_cells;
  queue.submit([&](sycl::handler& h) {
    sycl::accessor in{from, h, sycl::read_only};
    sycl::accessor out{to, h, sycl::write_only, sycl::no_init};
    h.parallel_for(sycl::range<2>(size, strips), [=](sycl::id<2> i) {
      const int row = static_cast<int>(i[0]);
      const int first = static_cast<int>(i[1]) * strip_cells;
      const float* src = in.get_multi_ptr<sycl::access::decorated::no>().get();
      float* dst = out.get_multi_ptr<sycl::access::decorated::no>().get();
      if (first >= R && first + strip_cells + R <= size) {
        filter_strip<R, true, Capacity>(src, dst, size, row, first);
      } else {
        filter_strip<R, false, Capacity>(src, dst, size, row, first);
      }
    });
  });
}

// The CPU form of one pass, for the radius in use.
template <unsigned Capacity>
void submit_strip_pass(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to, int size, int r) {
  switch (r) {
    case 1: submit_strip_pass<1, Capacity>(queue, from, to, size); break;
    case 2: submit_strip_pass<2, Capacity>(queue, from, to, size); break;
    case 3: submit_strip_pass<3, Capacity>(queue, from, to, size); break;
    case 4: submit_strip_pass<4, Capacity>(queue, from, to, size); break;
    case 5: submit_strip_pass<5, Capacity>(queue, from, to, size); break;
    case 6: submit_strip_pass<6, Capacity>(queue, from, to, size); break;
    case 7: submit_strip_pass<7, Capacity>(queue, from, to, size); break;
    default: submit_strip_pass<8, Capacity>(queue, from, to, size); break;
  }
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

  // On the CPU a work-group gains nothing from its tile: the strip form reads
  // the grid directly and filters neighbouring cells together.
  const bool strips = queue.get_device().is_cpu();
  for (int pass = 0; pass < iterations; ++pass) {
    if (strips) {
      submit_strip_pass<Capacity>(queue, grid, scratch, size, r);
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
