// What the filter makes of one cell's gathered samples: the mean of the
// three middle ones in the order of the 256-entry bitonic network, found by a
// cheaper selection where the samples have only one sorted order. Shared by
// the work-group kernel and the CPU forms (resampling/median_filter_cpu.cpp).
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "resampling/median_filter.hpp"

namespace median_filter {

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
  // The two smallest of s[m .. n). No sample lies above the fill value, so
  // starting from it gives the bits that starting from s[m], s[m + 1] would.
  float first = fill_value;
  float second = fill_value;
  for (int i = m; i < n; ++i) {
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

// Whether (dy, dx) lies in the disc of radius r.
constexpr bool in_disc(int r, int dy, int dx) { return dx * dx + dy * dy <= ((r * r) | 2); }

}  // namespace median_filter
