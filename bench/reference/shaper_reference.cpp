/*
 * Derives each cell's new height from its 3 x 3 neighbourhood, row by row. Three loops per row
 * pass data through buffers private to the thread: first slope, curvature and largest drop, then a
 * power of the slope, then the change of height. Other threads read the neighbouring rows of src
 * meanwhile, so dst must not overlap it.
 */
#include "bench/reference/shaper_reference.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "device/kernel_math.hpp"

namespace shaper_reference {

namespace {

using kernel_math::larger;
using kernel_math::smaller;

// An index clamped into 0 .. n - 1.
inline int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace

void pass(const Pass& p) {
  const float factor = p.slope_scale * 0.03125f;
  const float scale = p.slope_scale;
#pragma omp parallel
  {
    std::vector<float> slope(static_cast<std::size_t>(p.cols)), drop(slope.size()), curvature(slope.size()),
        power(slope.size());
#pragma omp for schedule(dynamic, 4)
    for (int y = 0; y < p.rows; ++y) {
      const float* up = p.src + static_cast<std::ptrdiff_t>(clamp_index(y - 1, p.rows)) * p.cols;
      const float* own = p.src + static_cast<std::ptrdiff_t>(y) * p.cols;
      const float* down = p.src + static_cast<std::ptrdiff_t>(clamp_index(y + 1, p.rows)) * p.cols;
      for (int x = 0; x < p.cols; ++x) {
        const int l = x > 0 ? x - 1 : 0, r = x + 1 < p.cols ? x + 1 : p.cols - 1;
        const float UL = up[l], U = up[x], UR = up[r], L = own[l], C = own[x], R = own[r];
        const float DL = down[l], D = down[x], DR = down[r];
        // On a ramp rising 1 per cell the differences give 3 * 4 + 10 * 2 = 32, which the 0.03125
        // in factor cancels, leaving slope_scale.
        const float vx = (3.0f * ((UR + DR) - (UL + DL)) + 10.0f * (R - L)) * factor;
        const float vy = (3.0f * ((DL + DR) - (UL + UR)) + 10.0f * (D - U)) * factor;
        slope[x] = std::sqrt(vx * vx + vy * vy);
        // The eight neighbour weights sum to 1, so level ground gives about 0 and a peak a
        // positive value.
        curvature[x] = (C - (0.14644662f * (((L + U) + D) + R) + 0.10355339f * (((UL + UR) + DL) + DR))) * scale;
        const float diagonal = larger(larger(C - UL, C - UR), larger(C - DL, C - DR));
        const float orthogonal = larger(larger(C - U, C - L), larger(C - R, C - D));
        drop[x] = larger(diagonal * 0.7071f, orthogonal) * scale;
      }
      for (int x = 0; x < p.cols; ++x) power[x] = slope[x] > 0.0f ? std::pow(0.1f * slope[x], 0.7071f) : 0.0f;
      float* out = p.dst + static_cast<std::ptrdiff_t>(y) * p.cols;
      for (int x = 0; x < p.cols; ++x) {
        // Grows from 0 towards 1 with slope: a slope of 10 gives power 1 and response 0.5.
        const float response = slope[x] > 0.0f ? 1.0f - 1.0f / (power[x] + 1.0f) : 0.0f;
        const float lowering = smaller(-(slope[x] + p.curvature_weight * curvature[x]), 0.0f);
        const float t = lowering * (p.strength * response);
        // The drop to the neighbours bounds the lowering; in a pit drop is negative, so the cell
        // rises instead.
        out[x] = own[x] + larger(t, -drop[x]) * p.height_scale;
      }
    }
  }
}

}  // namespace shaper_reference
