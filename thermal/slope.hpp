// Local shape of a heightfield at one cell, for the thermal erosion kernels,
// built on the shared 3 x 3 block (device/neighbourhood.hpp).
#pragma once

#include <sycl/sycl.hpp>

#include "device/kernel_math.hpp"
#include "device/neighbourhood.hpp"

namespace thermal {

using kernel_math::larger;
using kernel_math::Neighbourhood;
using kernel_math::neighbourhood_at;
using kernel_math::positive_part;
using kernel_math::smaller;

// The local shape of a cell from its block, in the field's own height units
// per cell, in three small pieces that the kernels inline.

// Curvature: the cell minus the weighted mean of its 8 neighbours (1/6 and 1/12).
inline float curvature_of(const Neighbourhood& n) {
  return n.C -
         (kernel_math::orthogonal_sum(n) * 0.16666667f + kernel_math::diagonal_sum(n) * 0.083333336f);
}

// Gradient: (d/dx, d/dy) of the 3-10-3 derivative kernel, divided by 32.
inline sycl::vec<float, 2> gradient_of(const Neighbourhood& n) {
  const sycl::vec<float, 2> sums = kernel_math::scharr_sums(n);
  return sycl::vec<float, 2>(sums[0] * 0.03125f, sums[1] * 0.03125f);
}

// Slope: max(|gradient|, 0.7 x steepest drop); never negative.
inline float slope_of(const Neighbourhood& n, const sycl::vec<float, 2>& gradient) {
  const float gx = gradient[0], gy = gradient[1];
  const float g = sycl::sqrt(gx * gx + gy * gy);
  const float m = positive_part(kernel_math::steepest_drop(n));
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
