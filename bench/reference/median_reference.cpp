#include "bench/reference/median_reference.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace bench_reference {

namespace {

// Cells filtered side by side: every sample of the disc is held for all of
// them, so each comparator is one vector min and max across the cells.
constexpr int lanes = 16;

// The (dy, dx) offsets of the filter's disc of radius r, row by row.
std::vector<std::pair<int, int>> disc_offsets(int r) {
  std::vector<std::pair<int, int>> disc;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx)
      if (dx * dx + dy * dy <= ((r * r) | 2)) disc.push_back({dy, dx});
  return disc;
}

// The filter's result for `cells` side-by-side cells: the mean of the sorted
// entries m - 1, m and m + 1, summed in the engine's order.
void store_middle_mean(const float* samples, int m, float* out, int cells) {
  const float* low = samples + static_cast<size_t>(m - 1) * lanes;
  const float* middle = samples + static_cast<size_t>(m) * lanes;
  const float* high = samples + static_cast<size_t>(m + 1) * lanes;
  for (int l = 0; l < cells; ++l) out[l] = ((middle[l] + high[l]) + low[l]) * 0.333333f;
}

// Compare-exchange: the smaller sample goes to `low`.
struct Pair {
  int low, high;
};

// The bitonic sort of the samples padded with +inf to a power of two, as
// the filter is defined, keeping only the comparators whose results reach
// the entries m - 1, m and m + 1 (m = n / 2).
std::vector<Pair> middle_network(int n) {
  int padded = 2;
  while (padded < n) padded *= 2;
  std::vector<Pair> sort;
  for (int k = 2; k <= padded; k *= 2)
    for (int j = k / 2; j > 0; j /= 2)
      for (int i = 0; i < padded; ++i)
        if ((i ^ j) > i) sort.push_back((i & k) == 0 ? Pair{i, i ^ j} : Pair{i ^ j, i});
  std::vector<bool> feeds_middle(padded, false);
  for (int e = n / 2 - 1; e <= n / 2 + 1; ++e) feeds_middle[e] = true;
  std::vector<Pair> kept;
  for (auto c = sort.rbegin(); c != sort.rend(); ++c) {
    if (!feeds_middle[c->low] && !feeds_middle[c->high]) continue;
    feeds_middle[c->low] = feeds_middle[c->high] = true;
    kept.push_back(*c);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

void median_filter_pass(const float* in, float* out, int size, int radius) {
  const int r = radius;
  const std::vector<std::pair<int, int>> disc = disc_offsets(r);
  const int n = static_cast<int>(disc.size());
  const int m = n / 2;
  const std::vector<Pair> network = middle_network(n);
  int padded = 2;
  while (padded < n) padded *= 2;
#pragma omp parallel for schedule(static)
  for (int y = 0; y < size; ++y) {
    std::vector<float> samples(static_cast<size_t>(padded) * lanes);
    for (int x0 = 0; x0 < size; x0 += lanes) {
      // Entries past the disc: the network's padding.
      std::fill(samples.begin() + static_cast<std::ptrdiff_t>(n) * lanes, samples.end(),
                std::numeric_limits<float>::infinity());
      // Interior blocks read their discs without clamps.
      const bool interior = y >= r && y + r < size && x0 >= r && x0 + lanes + r <= size;
      for (int k = 0; k < n; ++k) {
        float* s = &samples[static_cast<size_t>(k) * lanes];
        const auto [dy, dx] = disc[k];
        if (interior) {
          const float* row = in + static_cast<size_t>(y + dy) * size + x0 + dx;
          for (int l = 0; l < lanes; ++l) s[l] = row[l];
        } else {
          const float* row = in + static_cast<size_t>(std::clamp(y + dy, 0, size - 1)) * size;
          for (int l = 0; l < lanes; ++l) s[l] = row[std::clamp(x0 + l + dx, 0, size - 1)];
        }
      }
      for (const Pair& c : network) {
        float* a = &samples[static_cast<size_t>(c.low) * lanes];
        float* b = &samples[static_cast<size_t>(c.high) * lanes];
        // Copies first: a and b never overlap, but the vectoriser cannot
        // know it.
        float x[lanes], z[lanes];
        for (int l = 0; l < lanes; ++l) {
          x[l] = a[l];
          z[l] = b[l];
        }
        for (int l = 0; l < lanes; ++l) a[l] = std::min(x[l], z[l]);
        for (int l = 0; l < lanes; ++l) b[l] = std::max(x[l], z[l]);
      }
      store_middle_mean(samples.data(), m, out + static_cast<size_t>(y) * size + x0, std::min(lanes, size - x0));
    }
  }
}

void median_filter_network_pass(const float* in, float* out, int size, int radius) {
  const int r = radius;
  const std::vector<std::pair<int, int>> disc = disc_offsets(r);
  const int n = static_cast<int>(disc.size());
  const int m = n / 2;
  constexpr int entries = 256;
#pragma omp parallel for schedule(static)
  for (int y = 0; y < size; ++y) {
    std::vector<float> samples(static_cast<size_t>(entries) * lanes);
    for (int x0 = 0; x0 < size; x0 += lanes) {
      std::fill(samples.begin() + static_cast<std::ptrdiff_t>(n) * lanes, samples.end(), 100000000.0f);
      for (int k = 0; k < n; ++k) {
        float* s = &samples[static_cast<size_t>(k) * lanes];
        const auto [dy, dx] = disc[k];
        const float* row = in + static_cast<size_t>(std::clamp(y + dy, 0, size - 1)) * size;
        for (int l = 0; l < lanes; ++l) s[l] = row[std::clamp(x0 + l + dx, 0, size - 1)];
      }
      for (int k = 2; k <= entries; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
          for (int i = 0; i < entries; ++i) {
            const int l = i ^ j;
            if (l < i) continue;
            // Descending pairs put the smaller sample on the higher entry.
            float* a = &samples[static_cast<size_t>((i & k) == 0 ? i : l) * lanes];
            float* b = &samples[static_cast<size_t>((i & k) == 0 ? l : i) * lanes];
            float x[lanes], z[lanes];
            for (int q = 0; q < lanes; ++q) {
              x[q] = a[q];
              z[q] = b[q];
            }
            // Swapped only when a > b: NaN never moves.
            for (int q = 0; q < lanes; ++q) a[q] = x[q] > z[q] ? z[q] : x[q];
            for (int q = 0; q < lanes; ++q) b[q] = x[q] > z[q] ? x[q] : z[q];
          }
        }
      }
      store_middle_mean(samples.data(), m, out + static_cast<size_t>(y) * size + x0, std::min(lanes, size - x0));
    }
  }
}

}  // namespace bench_reference
