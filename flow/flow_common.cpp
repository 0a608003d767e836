// Host-side logic both tracing nodes share: seeding, directions, budgets and
// the batch schedule.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>

#include "device/build_variant.hpp"
#include "device/hash_random.hpp"
#include "device/mt19937_shuffle.hpp"
#include "flow/flow_common.hpp"

namespace flow {

bool cell_count_fits(std::int32_t width, std::int32_t height) {
  const std::int64_t cells = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
  return cells >= 0 && cells < (std::int64_t{1} << 31);
}

void check_cell_count(std::int32_t width, std::int32_t height) {
  if (!cell_count_fits(width, height)) throw std::length_error("vector too long");
}

std::vector<sycl::float2> seed_particles(FloatBuffer& seed_probability, sycl::range<2> size,
                                         std::uint32_t seed) {
  // 0.8 x 2^-32: the jitter spans 0.8 of a cell from a full 32-bit draw.
  constexpr float jitter_scale = std::bit_cast<float>(0x2F4CCCCDu);
  const std::size_t rows = size[0];
  const std::size_t cols = size[1];
  std::vector<sycl::float2> particles;
  particles.reserve(rows * cols);
  const bool has_map = seed_probability.get_range().size() != 1;
  sycl::host_accessor map{seed_probability, sycl::read_only};
  std::uint32_t s = seed != 0 ? seed : hash_random_zero_replacement;
  auto jitter = [&](std::size_t cell) {
    const std::uint32_t mixed = xorshift32(s) * hash_random_multiplier - 1u;
    return (static_cast<float>(cell) + 0.1f) + jitter_scale * static_cast<float>(mixed);
  };
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (has_map) {
        const float u = unit_float(xorshift32(s));
        if (!map_value_accepts(map[sycl::id<2>(r, c)], u)) continue;
      }
      const float y = jitter(r);  // the first draw places the row
      const float x = jitter(c);
      particles.emplace_back(x, y);
    }
  }
  return particles;
}

std::vector<sycl::float2> direction_table(std::uint32_t seed) {
  std::vector<sycl::float2> table(direction_count);
  for (int k = 0; k < direction_count; ++k) {
    const float theta = static_cast<float>(k) * 0.19634955f;
    table[k] = sycl::float2(std::cos(theta), std::sin(theta));
  }
  mt19937_shuffle(std::span<sycl::float2>(table), seed + 14u);
  return table;
}

TraceBudget trace_budget(std::int32_t width, float length) {
  float steps = static_cast<float>(width) * length + 2.0f;
  if (!(steps >= 2.0f)) steps = 2.0f;  // negative product or NaN
  if (steps > max_trace_steps) steps = max_trace_steps;
  TraceBudget budget;
  budget.long_steps = steps;
  budget.short_steps = std::fmin(16.0f, steps);
  budget.long_max_steps = static_cast<std::uint32_t>(static_cast<std::int32_t>(steps));
  return budget;
}

std::vector<Batch> batch_schedule(std::uint32_t n, std::uint64_t cells, const TraceBudget& budget) {
  std::vector<Batch> batches;
  if (n == 0) return batches;
  const std::int32_t count = static_cast<std::int32_t>(n);
  const std::int32_t batch_size = count / max_batches + (count % max_batches != 0 ? 1 : 0);
  const std::int32_t quota = std::min(long_trace_quota, count) / max_batches;
  const float Ls = budget.long_steps;
  const float Ss = budget.short_steps;
  const float t = 0.7f * static_cast<float>(count) / static_cast<float>(cells) + 0.25f;
  std::int32_t rest = count;
  // 64-bit: the start after the last batch may pass the int32 range.
  for (std::int64_t start = 0; start < count; start += batch_size) {
    const std::int32_t cnt = std::min(rest, batch_size);
    rest -= batch_size;
    const std::int32_t short_count = std::max(cnt - quota, 0);
    const std::int32_t long_count = std::min(quota, cnt);
    // The quota, not this batch's long count, sizes the normalisation, also
    // in a short last batch.
    const float k = 1.0f / (static_cast<float>(short_count) * Ss + static_cast<float>(quota) * Ls);
    const float A = (Ls + Ss) * static_cast<float>(quota + short_count) * k;
    const float B = static_cast<float>(count) * k;
    batches.push_back(Batch{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(short_count),
                            static_cast<std::uint32_t>(long_count), A + (B - A) * t});
  }
  return batches;
}

std::vector<std::uint32_t> sort_walks(std::vector<sycl::float2>& particles, sycl::range<2> size,
                                      std::span<const Batch> batches) {
  constexpr std::uint32_t none = UINT32_MAX;
  const std::size_t n = particles.size();
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  {
    // Part 2b holds batch b's short traces, 2b + 1 its long ones; `next` is
    // where a part's next walk goes.
    constexpr std::uint8_t no_part = UINT8_MAX;
    static_assert(2 * max_batches < no_part);
    std::vector<std::uint8_t> part_of(n, no_part);
    std::vector<std::uint32_t> next;
    for (const Batch& b : batches) {
      const std::uint32_t long_start = b.start + b.short_count;
      const auto part = static_cast<std::uint8_t>(next.size());
      std::fill(part_of.begin() + b.start, part_of.begin() + long_start, part);
      std::fill(part_of.begin() + long_start, part_of.begin() + long_start + b.long_count, part + 1);
      next.push_back(b.start);
      next.push_back(long_start);
    }
    // Each cell's first particle, and the later ones of cells that hold
    // more. Past 2^22 cells along a side, floats are 0.5 apart and a start
    // can round up into the next cell: a cell may then hold two, and the
    // coordinates are clamped to the field.
    const std::size_t rows = size[0], cols = size[1];
    const auto clamped = [](float v, std::size_t extent) {
      return v >= 0.0f ? std::min(static_cast<std::size_t>(v), extent - 1) : std::size_t{0};
    };
    std::vector<std::uint32_t> first(size.size(), none);
    std::vector<std::pair<std::size_t, std::uint32_t>> shared;  // (cell, particle)
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t c = clamped(particles[k].y(), rows) * cols + clamped(particles[k].x(), cols);
      if (first[c] == none)
        first[c] = static_cast<std::uint32_t>(k);
      else
        shared.emplace_back(c, static_cast<std::uint32_t>(k));
    }
    std::sort(shared.begin(), shared.end());
    const auto place = [&](std::uint32_t k) {
      if (part_of[k] != no_part) order[next[part_of[k]]++] = k;
    };
    auto more = shared.begin();
    for (std::size_t c = 0; c < first.size(); ++c) {
      if (first[c] == none) continue;
      place(first[c]);
      for (; more != shared.end() && more->first == c; ++more) place(more->second);
    }
  }  // the maps go before the particles are copied
  std::vector<sycl::float2> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = particles[order[i]];
  particles = std::move(sorted);
  return order;
}

}  // namespace flow
