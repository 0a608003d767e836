/*
 * Shapes a height grid in two parallel passes: the first works out each cell's change from its
 * eight neighbours, the second adds the changes to the heights. The first pass only reads heights,
 * so neither row order nor thread count can alter a result. Border cells use the same formula with
 * neighbour indices clamped to the grid.
 */
#include "bench/reference/erosion_shaping_reference.hpp"

#include <cmath>
#include <cstddef>

namespace erosion_reference {

namespace {

// fmax as the C library answers it: a NaN operand gives the other one, and
// of two equal operands (zeros of either sign) the first.
inline float fmax_first(float x, float y) {
  // Only NaN differs from itself; a NaN x fails the comparison below and so yields y as well.
  const float other = y != y ? x : y;
  return x >= y ? x : other;
}

// The neighbours of a cell, in the engine's order: UL U UR L R DL D DR.
struct Ring {
  float n0, n1, n2, n3, n4, n5, n6, n7;
};

// A lower neighbour's share of the mean drop.
inline void add_drop(float n, float h0, float k, float& sum_q, float& sum_qd) {
  const float d = h0 - n;
  const float q = d / k;
  const bool lower = n < h0;
  sum_q = lower ? sum_q + q : sum_q;
  sum_qd = lower ? sum_qd - q * d : sum_qd;
}

// The change of a cell at height h0 with neighbours r.
inline float change(const Ring& r, float h0, const ShapeConstants& c) {
  const float k = c.k;
  const float m = c.blend;
  const float n[8] = {r.n0, r.n1, r.n2, r.n3, r.n4, r.n5, r.n6, r.n7};
  float sum_q = 0.0f;
  float sum_qd = 0.0f;
  add_drop(n[0], h0, k, sum_q, sum_qd);
  add_drop(n[1], h0, k, sum_q, sum_qd);
  add_drop(n[2], h0, k, sum_q, sum_qd);
  add_drop(n[3], h0, k, sum_q, sum_qd);
  add_drop(n[4], h0, k, sum_q, sum_qd);
  add_drop(n[5], h0, k, sum_q, sum_qd);
  add_drop(n[6], h0, k, sum_q, sum_qd);
  add_drop(n[7], h0, k, sum_q, sum_qd);
  // The division cancels k and leaves minus the mean drop, weighted by drop: drops 1 and 3 with k
  // = 1 give -10 / 4 = -2.5. Without a lower neighbour the limit is 0.
  const float limit = sum_q > 0.0f ? sum_qd / sum_q : sum_qd;
  const float gx = ((n[2] + 2.0f * n[4]) + n[7]) - ((n[0] + 2.0f * n[3]) + n[5]);
  const float gy = ((n[5] + 2.0f * n[6]) + n[7]) - ((n[0] + 2.0f * n[1]) + n[2]);
  const float sx = gx * 0.125f, sy = gy * 0.125f;
  const float g = std::sqrt(sx * sx + sy * sy);
  const float orthogonal_sum = ((n[1] + n[3]) + n[4]) + n[6];
  const float diagonal_sum = ((n[0] + n[2]) + n[5]) + n[7];
  // The neighbour weights add up to about 1, so level ground gives about 0 and a peak a positive
  // value.
  const float curvature = h0 - 0.146447197f * (orthogonal_sum + 0.7071f * diagonal_sum);
  const float u = (m * m) * 0.9f;
  const float R = m * ((1.0f - u) * g - u * limit);
  // Cutting sets in gently above 0.3 k and steeply above k: with k = 1, R = 0.8 gives 0.35, R =
  // 1.2 gives 0.63 + 6 = 6.63. At blend 1 the curvature term vanishes.
  const float v = -((0.7f * fmax_first(R - 0.3f * k, 0.0f) + 30.0f * fmax_first(R - k, 0.0f)) +
                    ((0.02f - 0.02f * m) * c.spread) * curvature);
  // The limit is never positive, so before strength a cell loses at most its mean drop and a pit
  // nothing.
  return fmax_first(v, limit) * c.strength;
}

inline void store(std::size_t i, float out, float* delta, float* eroded) {
  delta[i] = out;
  eroded[i] = eroded[i] + out;
}

}  // namespace

void shape(int rows, int cols, float* heights, float* delta, float* eroded, const ShapeConstants& c) {
  const std::ptrdiff_t w = cols;
#pragma omp parallel for schedule(dynamic, 4)
  for (int y = 0; y < rows; ++y) {
    const int up = y > 0 ? y - 1 : 0, down = y + 1 < rows ? y + 1 : rows - 1;
    const float* above = heights + up * w;
    const float* own = heights + y * w;
    const float* below = heights + down * w;
    const bool inner_row = y > 0 && y + 1 < rows;
    auto clamped = [&](int x) {
      const int l = x > 0 ? x - 1 : 0, r = x + 1 < cols ? x + 1 : cols - 1;
      const Ring ring{above[l], above[x], above[r], own[l], own[r], below[l], below[x], below[r]};
      store(y * w + x, change(ring, own[x], c), delta, eroded);
    };
    if (!inner_row || cols < 3) {
      for (int x = 0; x < cols; ++x) clamped(x);
      continue;
    }
    clamped(0);
#pragma omp simd
    for (int x = 1; x < cols - 1; ++x) {
      const Ring ring{above[x - 1], above[x], above[x + 1], own[x - 1],
                      own[x + 1],   below[x - 1], below[x], below[x + 1]};
      store(y * w + x, change(ring, own[x], c), delta, eroded);
    }
    clamped(cols - 1);
  }
#pragma omp parallel for schedule(static)
  // Relies on the barrier that ends the loop above: an earlier start would change heights still
  // being read.
  for (std::ptrdiff_t i = 0; i < std::ptrdiff_t{rows} * w; ++i) {
    heights[i] = heights[i] + delta[i];
    delta[i] = 0.0f;
  }
}

}  // namespace erosion_reference
