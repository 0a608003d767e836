// Local shape of a heightfield at one cell, for the thermal erosion kernels.
#pragma once

#include <sycl/sycl.hpp>

#include "thermal/float_ops.hpp"

namespace thermal {

// The 3 x 3 block of heights around a cell: rows up, own, down; columns
// left, own, right.
struct Neighbourhood {
  float UL, U, UR, L, C, R, DL, D, DR;
};

// The block around the cell `i` of `h`. Neighbours outside the field
// repeat the nearest edge cell, so no read leaves the field for any size of at
// least 1 x 1.
template <typename Accessor>
inline Neighbourhood neighbourhood_at(const sycl::id<2>& i, const Accessor& h) {
  const auto range = h.get_range();
  const size_t cols = range[1];
  const size_t y = i[0];
  const size_t x = i[1];
  const size_t left = x > 0 ? x - 1 : 0;
  const size_t right = x + 1 < cols ? x + 1 : cols - 1;
  const size_t up = y > 0 ? y - 1 : 0;
  const size_t down = y + 1 < range[0] ? y + 1 : range[0] - 1;
  // Row starts once per cell: indexing by id would multiply per read.
  const float* cells = h.template get_multi_ptr<sycl::access::decorated::no>().get();
  const float* row_up = cells + up * cols;
  const float* row = cells + y * cols;
  const float* row_down = cells + down * cols;
  return Neighbourhood{row_up[left],   row_up[x],   row_up[right],
                       row[left],      row[x],      row[right],
                       row_down[left], row_down[x], row_down[right]};
}

// The local shape of a cell from its block, in the field's own height units
// per cell, in three small pieces that the kernels inline.

// Curvature: the cell minus the weighted mean of its 8 neighbours (1/6 and 1/12).
inline float curvature_of(const Neighbourhood& n) {
  const float orthogonal_sum = ((n.L + n.U) + n.D) + n.R;
  const float diagonal_sum = ((n.UL + n.UR) + n.DL) + n.DR;
  return n.C - (orthogonal_sum * 0.16666667f + diagonal_sum * 0.083333336f);
}

// Gradient: (d/dx, d/dy) of the 3-10-3 derivative kernel, divided by 32.
inline sycl::vec<float, 2> gradient_of(const Neighbourhood& n) {
  const float gx = (3.0f * ((n.UR + n.DR) - (n.UL + n.DL)) + 10.0f * (n.R - n.L)) * 0.03125f;
  const float gy = (3.0f * ((n.DL + n.DR) - (n.UL + n.UR)) + 10.0f * (n.D - n.U)) * 0.03125f;
  return sycl::vec<float, 2>(gx, gy);
}

// Slope: max(|gradient|, 0.7 x steepest drop, diagonals weighted 0.7071); never negative.
inline float slope_of(const Neighbourhood& n, const sycl::vec<float, 2>& gradient) {
  const float gx = gradient[0], gy = gradient[1];
  const float g = sycl::sqrt(gx * gx + gy * gy);
  const float C = n.C;
  const float diagonal_drop = larger(larger(C - n.UL, C - n.UR), larger(C - n.DL, C - n.DR));
  const float orthogonal_drop = larger(larger(C - n.U, C - n.L), larger(C - n.R, C - n.D));
  float m = larger(diagonal_drop * 0.7071f, orthogonal_drop);
  m = positive_part(m);
  return larger(g, 0.7f * m);
}

// Slope, curvature and gradient of the heightfield `h` at the work-item's
// cell, with the edge cells repeated beyond the field (see neighbourhood_at).
template <typename Accessor>
inline void find_slope_and_curvature(const sycl::item<2>& item, const Accessor& h, float& slope,
                                     float& curvature, sycl::vec<float, 2>& gradient) {
  const Neighbourhood n = neighbourhood_at(item.get_id(), h);
  curvature = curvature_of(n);
  gradient = gradient_of(n);
  slope = slope_of(n, gradient);
}

}  // namespace thermal
