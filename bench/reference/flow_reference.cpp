/*
 * Walks particles downhill batch by batch while counting visits per cell, then turns the counts
 * into flow and a height change. Heights stay fixed while a batch walks, so its walks are
 * independent of each other; the next batch starts from the changed heights. Counts already in
 * visits on entry would go into the first batch.
 */
#include "bench/reference/flow_reference.hpp"

#include <cstddef>
#include <limits>

#include "device/hash_random.hpp"

namespace flow_reference {

namespace {

inline void visit(uint32_t* visits, std::ptrdiff_t c) {
#pragma omp atomic
  visits[c] += 1u;
}

void walk(const Fields& f, const Area& area, const Vec2* directions, Vec2 p, uint32_t s,
          uint32_t max_steps) {
  if (!area.contains(p)) return;
  Vec2 g;
  float h_cur = measure(f.heights, f.rows, f.cols, p, g);
  float slope = std::sqrt(g.x * g.x + g.y * g.y);
  if (!(slope > 0.0f)) return;
  Vec2 d{-g.x / slope, -g.y / slope};
  const float limit = 0.08f * static_cast<float>(max_steps);
  // Steps without descent are counted over the whole walk, not in a row: 100 steps tolerate 8 of
  // them, 50 or fewer tolerate 4.
  const float stuck_limit = limit < 4.0f ? 4.0f : limit;
  const float last_step = static_cast<float>(max_steps - 1u);
  float steps = 0.0f, stuck = 0.0f;
  float h_prev = std::numeric_limits<float>::infinity();
  for (;;) {
    visit(f.visits, std::ptrdiff_t{static_cast<uint32_t>(p.y)} * f.cols + static_cast<uint32_t>(p.x));
    p.x += d.x;
    p.y += d.y;
    if (!area.contains(p)) return;
    if (!(h_cur < h_prev)) stuck += 1.0f;
    xorshift32(s);
    const float h_new = measure(f.heights, f.rows, f.cols, p, g);
    slope = std::sqrt(g.x * g.x + g.y * g.y);
    if (slope > 0.0f) {
      const Vec2 r = directions[(s * hash_random_multiplier - 1u) & kDirectionMask];
      const Vec2 turned{(1.2f * d.x + 0.7f * r.x) - g.x / slope, (1.2f * d.y + 0.7f * r.y) - g.y / slope};
      // The three pulls can cancel to zero, which has no direction; the walk then keeps its old
      // one.
      if (turned.x != 0.0f || turned.y != 0.0f) d = unit_vector(turned);
    }
    steps += 1.0f;
    if (steps == last_step || stuck > stuck_limit) return;
    h_prev = h_cur;
    h_cur = h_new;
  }
}

}  // namespace

void run_batches(const Fields& f, const Vec2* particles, const uint32_t* indices, const Vec2* directions,
                 const Batch* batches, int32_t batch_count, uint32_t seed, uint32_t short_steps,
                 uint32_t long_steps, float feedback) {
  const Area area{static_cast<float>(f.cols - 1), static_cast<float>(f.rows - 1)};
  const std::ptrdiff_t cells = std::ptrdiff_t{f.rows} * f.cols;
#pragma omp parallel
  // Every thread runs this loop; the barrier ending each shared loop inside keeps walks and grid
  // updates apart.
  for (int32_t b = 0; b < batch_count; ++b) {
    const Batch batch = batches[b];
    const int64_t count = int64_t{batch.short_count} + batch.long_count;
#pragma omp for schedule(dynamic, 64)
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t w = batch.start + static_cast<uint32_t>(i);
      uint32_t s = indices[w] + seed;
      // Zero is a fixed point of xorshift, so such a walk would draw the same direction at every
      // step.
      if (s == 0) s = hash_random_zero_replacement;
      xorshift32(s);
      walk(f, area, directions, particles[w], s, i < batch.short_count ? short_steps : long_steps);
    }
    const float norm = batch.norm;
#pragma omp for schedule(static)
    for (std::ptrdiff_t c = 0; c < cells; ++c) {
      const float a = static_cast<float>(f.visits[c]);
      const float v = a * norm;
      // For a positive norm the gain per batch stays below 1/32: with norm 1, 8 visits add 0.25 /
      // 16 = 0.015625.
      f.flow[c] += (v * 0.03125f) / (v + 8.0f);
      f.heights[c] += a * feedback;
      f.visits[c] = 0u;
    }
  }
}

}  // namespace flow_reference
