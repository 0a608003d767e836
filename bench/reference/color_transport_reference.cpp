/*
 * Moves particles step by step down a height field, each carrying a colour that it adds to the
 * cells it crosses and renews from the channels now and then. Walks only read heights and channels
 * and write to the shared deposits; once a batch's walks are done, a pass over the cells folds the
 * deposits into both and clears them. Each batch therefore walks over the terrain and colours the
 * previous one left.
 */
#include "bench/reference/color_transport_reference.hpp"

#include <atomic>
#include <bit>
#include <cstddef>

#include "device/hash_random.hpp"

namespace color_transport_reference {

namespace {

using flow_reference::Area;
using flow_reference::measure;
using flow_reference::unit_vector;

inline float low(uint64_t w) { return std::bit_cast<float>(static_cast<uint32_t>(w)); }
inline float high(uint64_t w) { return std::bit_cast<float>(static_cast<uint32_t>(w >> 32)); }
inline uint64_t pair(float lo, float hi) {
  return uint64_t{std::bit_cast<uint32_t>(hi)} << 32 | std::bit_cast<uint32_t>(lo);
}

// A failed exchange reloads seen, so both sums are recomputed from the newest word and no thread's
// deposit is lost.
inline void add(uint64_t& to, float lo, float hi) {
  std::atomic_ref<uint64_t> word(to);
  uint64_t seen = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(seen, pair(low(seen) + lo, high(seen) + hi), std::memory_order_relaxed)) {
  }
}

// Truncates towards zero, so p must not be negative; walk tests the area before each call.
inline std::ptrdiff_t cell_of(const Fields& f, Vec2 p) {
  return std::ptrdiff_t{static_cast<uint32_t>(p.y)} * f.cols + static_cast<uint32_t>(p.x);
}

void walk(const Fields& f, const Area& area, const Vec2* directions, const Constants& k, float budget,
          uint32_t idx, Vec2 p) {
  if (!area.contains(p)) return;
  Vec2 g;
  const float h0 = measure(f.heights, f.rows, f.cols, p, g);
  float slope = std::sqrt(g.x * g.x + g.y * g.y);
  // Written negated so that a NaN slope also ends the walk, before anything is deposited.
  if (!(slope > 0.0f)) return;
  Vec2 d{-g.x / slope, -g.y / slope};
  std::ptrdiff_t cell = cell_of(f, p);
  float c0 = f.channel[0][cell], c1 = f.channel[1][cell], c2 = f.channel[2][cell];
  const int scaled = static_cast<int>(0.2f * budget);
  const int stuck_limit = scaled < 4 ? 4 : scaled;
  uint32_t s = k.seed + idx;
  // Xorshift maps zero to zero, so a zero state would never change.
  if (s == 0) s = hash_random_zero_replacement;
  xorshift32(s);
  xorshift32(s);
  const float D = k.pickup_distance;
  float next_pickup = unit_float(s) * D;
  float step_limit = 1.0f * budget - 1.0f;
  if (step_limit != step_limit) step_limit = -1.0f;
  // At 2^24 adding 1.0f no longer changes t, so a higher limit would never be reached.
  step_limit = step_limit > 16777216.0f ? 16777216.0f : step_limit;
  float t = 0.0f;
  int stuck = 0;
  float previous = h0;
  for (;;) {
    uint64_t* const deposit = f.deposits + 2 * cell;
    add(deposit[0], c0, c1);
    add(deposit[1], c2, 1.0f);
    // Pickup follows the deposit, so the new colour first lands on the next cell.
    if (!(t < next_pickup)) {
      c0 = f.channel[0][cell];
      c1 = f.channel[1][cell];
      c2 = f.channel[2][cell];
      next_pickup += unit_float(xorshift32(s)) * D;
    }
    p.x += d.x;
    p.y += d.y;
    if (!area.contains(p)) return;
    xorshift32(s);
    const uint32_t r_index = ((s * hash_random_multiplier - 1u) & 0x7FFFFFFFu) & flow_reference::kDirectionMask;
    const float h = measure(f.heights, f.rows, f.cols, p, g);
    slope = std::sqrt(g.x * g.x + g.y * g.y);
    if (slope > 0.0f) {
      const Vec2 r = directions[r_index];
      const Vec2 turned{(0.9f * d.x + 0.7f * r.x) - g.x / slope, (0.9f * d.y + 0.7f * r.y) - g.y / slope};
      if (turned.x != 0.0f || turned.y != 0.0f) d = unit_vector(turned);
    }
    t += 1.0f;
    // Never reset: counts all steps that failed to descend, not just consecutive ones.
    if (h >= previous) ++stuck;
    previous = h;
    if (t >= step_limit || stuck > stuck_limit) return;
    cell = cell_of(f, p);
  }
}

inline float blended(float c, float a, float w, float b, float fr, float q) {
  return c * (1.0f - fr) + ((c * b + a * w) * q) * fr;
}

}  // namespace

void run_batches(const Fields& f, const Vec2* particles, const uint32_t* indices, const Vec2* directions,
                 const Batch* batches, int32_t batch_count, const Constants& k) {
  const Area area{static_cast<float>(f.cols - 1), static_cast<float>(f.rows - 1)};
  const std::ptrdiff_t cells = std::ptrdiff_t{f.rows} * f.cols;
#pragma omp parallel
  // Every thread runs this loop; the barrier ending each inner loop keeps walks and blending
  // apart.
  for (int32_t bi = 0; bi < batch_count; ++bi) {
    const Batch batch = batches[bi];
    const int64_t count = int64_t{batch.short_count} + batch.long_count;
#pragma omp for schedule(dynamic, 64)
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t w = batch.start + static_cast<uint32_t>(i);
      walk(f, area, directions, k, i < batch.short_count ? k.short_budget : k.long_budget, indices[w],
           particles[w]);
    }
    const float w = batch.norm, b = k.own_weight, fr = k.blend;
#pragma omp for schedule(static)
    for (std::ptrdiff_t c = 0; c < cells; ++c) {
      uint64_t* const deposit = f.deposits + 2 * c;
      const float sums[3] = {low(deposit[0]), high(deposit[0]), low(deposit[1])};
      const float n = high(deposit[1]);
      const bool visited = n > 0.0f;
      const float q = 1.0f / (n * w + b);
      for (int ch = 0; ch < 3; ++ch) {
        const float v = f.channel[ch][c];
        // Unvisited cells keep v exactly, even where b = 0 makes q infinite.
        f.channel[ch][c] = visited ? blended(v, sums[ch], w, b, fr, q) : v;
      }
      f.heights[c] += n * k.height_step;
      deposit[0] = deposit[1] = 0;
    }
  }
}

}  // namespace color_transport_reference
