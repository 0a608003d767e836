// Bilinear height and gradient of a heightfield at a position, the sampler
// every particle walk uses (flow, colour transport, particle erosion).
//
//   sycl::float2 g;
//   const float h = resampling::bilinear_sample(heights, p, g);
//   const int column = resampling::clamped_index(p.x(), columns);  // cell of p
//
// Positions are in cell units: the value of row r, column c sits at
// (c + 0.5, r + 0.5). The four cells around p - 0.5 are blended; g is the
// bilinear slope across the cell square (x: along a row, y: down a column).
#pragma once

#include <sycl/sycl.hpp>

namespace resampling {

// Truncated coordinate plus offset, kept inside [0, extent - 1]. The bound
// before the conversion makes any float (NaN, infinities) a valid index;
// inside the field the clamp never acts.
inline int clamped_index(float coordinate, int extent, int offset = 0) {
  const int whole =
      static_cast<int>(sycl::fmin(sycl::fmax(coordinate, -1.0f), static_cast<float>(extent)));
  return sycl::clamp(whole + offset, 0, extent - 1);
}

// Which positions a sampler takes: any float (the cells are clamped into the
// field), or only positions in [0, columns - 1) x [0, rows - 1), as the
// walks keep them, where truncation alone picks the same cells and the clamps
// would never act.
enum class SampledPositions { any, inside };

// Indices come from truncation and weights from floor, so for q in (-1, 0)
// the cells are 0 and 1 with weight q + 1 on cell 1, as the walks expect.
template <SampledPositions positions = SampledPositions::any, typename Accessor>
inline float bilinear_sample(const Accessor& map, sycl::float2 pos, sycl::float2& gradient) {
  const auto range = map.get_range();
  const int rows = static_cast<int>(range[0]);
  const int cols = static_cast<int>(range[1]);
  const float qx = pos.x() - 0.5f;
  const float qy = pos.y() - 0.5f;
  const float fx = qx - sycl::floor(qx);
  const float fy = qy - sycl::floor(qy);
  int x0, x1, y0, y1;
  if constexpr (positions == SampledPositions::inside) {
    x0 = static_cast<int>(qx);
    y0 = static_cast<int>(qy);
    x1 = x0 + 1;
    y1 = y0 + 1;
  } else {
    x0 = clamped_index(qx, cols, 0);
    x1 = clamped_index(qx, cols, 1);
    y0 = clamped_index(qy, rows, 0);
    y1 = clamped_index(qy, rows, 1);
  }
  const float a00 = map[sycl::id<2>(y0, x0)];
  const float a01 = map[sycl::id<2>(y0, x1)];
  const float a10 = map[sycl::id<2>(y1, x0)];
  const float a11 = map[sycl::id<2>(y1, x1)];
  gradient = sycl::float2((a01 - a00) * (1.0f - fy) + (a11 - a10) * fy,
                          (a10 - a00) * (1.0f - fx) + (a11 - a01) * fx);
  return (a00 * (1.0f - fx) + a01 * fx) * (1.0f - fy) + (a10 * (1.0f - fx) + a11 * fx) * fy;
}

}  // namespace resampling
