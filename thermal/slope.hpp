// Local shape of a heightfield at one cell, for the thermal erosion kernels.
#pragma once

#include <sycl/sycl.hpp>

#include "thermal/float_ops.hpp"

namespace thermal {

// Slope, curvature and gradient of the heightfield `h` at the work-item's
// cell, in the field's own height units per cell. Neighbours outside the
// field repeat the nearest edge cell, so no read leaves the field for any
// size of at least 1 x 1.
//   slope      max(|3-10-3 gradient|, 0.7 x steepest drop); never negative
//   curvature  cell minus the weighted mean of its 8 neighbours (1/6 and 1/12)
//   gradient   (d/dx, d/dy) of the 3-10-3 derivative kernel, divided by 32
template <typename Accessor>
inline void find_slope_and_curvature(const sycl::item<2>& item, const Accessor& h, float& slope,
                                     float& curvature, sycl::vec<float, 2>& gradient) {
  const auto range = h.get_range();
  const size_t y = item[0];
  const size_t x = item[1];
  const size_t left = x > 0 ? x - 1 : 0;
  const size_t right = x + 1 < range[1] ? x + 1 : range[1] - 1;
  const size_t up = y > 0 ? y - 1 : 0;
  const size_t down = y + 1 < range[0] ? y + 1 : range[0] - 1;

  const float UL = h[sycl::id<2>(up, left)];
  const float U = h[sycl::id<2>(up, x)];
  const float UR = h[sycl::id<2>(up, right)];
  const float L = h[sycl::id<2>(y, left)];
  const float C = h[sycl::id<2>(y, x)];
  const float R = h[sycl::id<2>(y, right)];
  const float DL = h[sycl::id<2>(down, left)];
  const float D = h[sycl::id<2>(down, x)];
  const float DR = h[sycl::id<2>(down, right)];

  const float orthogonal_sum = ((L + U) + D) + R;
  const float diagonal_sum = ((UL + UR) + DL) + DR;
  curvature = C - (orthogonal_sum * 0.16666667f + diagonal_sum * 0.083333336f);

  const float gx = (3.0f * ((UR + DR) - (UL + DL)) + 10.0f * (R - L)) * 0.03125f;
  const float gy = (3.0f * ((DL + DR) - (UL + UR)) + 10.0f * (D - U)) * 0.03125f;
  gradient = sycl::vec<float, 2>(gx, gy);
  const float g = sycl::sqrt(gx * gx + gy * gy);

  const float diagonal_drop = larger(larger(C - UL, C - UR), larger(C - DL, C - DR));
  const float orthogonal_drop = larger(larger(C - U, C - L), larger(C - R, C - D));
  float m = larger(diagonal_drop * 0.7071f, orthogonal_drop);
  m = positive_part(m);
  slope = larger(g, 0.7f * m);
}

}  // namespace thermal
