// The 3 x 3 block of heights around a cell, with the edge repeated beyond the
// field, and the slope pieces several nodes form from it.
//
//   ClampedWindow, clamped_window(y, x, rows, cols)
//                           the rows and columns of the block, each clamped
//                           into the field (so no read leaves a field of at
//                           least 1 x 1).
//   Neighbourhood           the nine heights: rows up, own, down; columns
//                           left, own, right.
//   cells_of(accessor)      the flat row-major cells behind a kernel accessor.
//   NarrowCells(accessor)   its cells read by id through 32-bit offsets.
//   neighbourhood_at(...)   the block from a row-major float array (window or
//                           cell + extents) or from a 2-D accessor at an id.
//   window_at<interior>, block_at<interior>
//                           the same for a cell known to be inside the border
//                           ring (true: no clamps) or not (false).
//   for_interior_and_border(queue, size, make)
//                           the cells of a field in two launches, the
//                           interior (whose bodies vectorise) and the ring.
//   orthogonal_sum(n)       ((L + U) + D) + R
//   diagonal_sum(n)         ((UL + UR) + DL) + DR
//   steepest_drop(n)        max(0.7071 x largest diagonal drop, largest
//                           orthogonal drop), NaN-aware; negative in a pit.
//   scharr_sums(n)          (d/dx, d/dy) of the 3-10-3 derivative kernel,
//                           not yet divided by 32. The corner terms are
//                           summed as ScharrCorners says (the default pairs
//                           them); each node keeps its grouping, since the
//                           last bits of the sums differ.
//
//   const Neighbourhood n = neighbourhood_at(cells, y, x, rows, cols);
//   const float drop = steepest_drop(n) * scale;
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "device/kernel_math.hpp"

namespace kernel_math {

struct ClampedWindow {
  std::size_t up, row, down;
  std::size_t left, column, right;
};

inline ClampedWindow clamped_window(std::size_t y, std::size_t x, std::size_t rows,
                                    std::size_t cols) {
  return ClampedWindow{y > 0 ? y - 1 : 0, y, y + 1 < rows ? y + 1 : rows - 1,
                       x > 0 ? x - 1 : 0, x, x + 1 < cols ? x + 1 : cols - 1};
}

struct Neighbourhood {
  float UL, U, UR, L, C, R, DL, D, DR;
};

inline Neighbourhood neighbourhood_at(const float* cells, std::size_t cols,
                                      const ClampedWindow& w) {
  // Row starts once per cell: indexing by (row, column) would multiply per read.
  const float* row_up = cells + w.up * cols;
  const float* row = cells + w.row * cols;
  const float* row_down = cells + w.down * cols;
  return Neighbourhood{row_up[w.left],   row_up[w.column],   row_up[w.right],
                       row[w.left],      row[w.column],      row[w.right],
                       row_down[w.left], row_down[w.column], row_down[w.right]};
}

inline Neighbourhood neighbourhood_at(const float* cells, std::size_t y, std::size_t x,
                                      std::size_t rows, std::size_t cols) {
  return neighbourhood_at(cells, cols, clamped_window(y, x, rows, cols));
}

// The window of cell (y, x); an interior cell's needs no clamps, and a loop
// over such cells then reads consecutive cells and vectorises.
template <bool Interior>
inline ClampedWindow window_at(std::size_t y, std::size_t x, std::size_t rows, std::size_t cols) {
  if constexpr (Interior) {
    return ClampedWindow{y - 1, y, y + 1, x - 1, x, x + 1};
  } else {
    return clamped_window(y, x, rows, cols);
  }
}

template <bool Interior>
inline Neighbourhood block_at(const float* cells, std::size_t y, std::size_t x, std::size_t rows,
                              std::size_t cols) {
  return neighbourhood_at(cells, cols, window_at<Interior>(y, x, rows, cols));
}

// The cells of a field in two launches: the interior, where every
// neighbour lies inside the field and the body reads it without clamps (so
// it vectorises), and the border ring. make(cgh) creates the accessors of
// one launch and answers cell(y, x, interior), where interior is
// std::true_type or std::false_type. The two launches write disjoint cells.
template <typename Make>
void for_interior_and_border(sycl::queue& queue, sycl::range<2> size, Make&& make) {
  const std::size_t rows = size[0], cols = size[1];
  const bool has_interior = rows >= 3 && cols >= 3;
  if (has_interior) {
    queue.submit([&](sycl::handler& cgh) {
      auto cell = make(cgh);
      cgh.parallel_for(sycl::range<2>(rows - 2, cols - 2),
                       [=](sycl::id<2> i) { cell(i[0] + 1, i[1] + 1, std::true_type{}); });
    });
  }
  queue.submit([&](sycl::handler& cgh) {
    auto cell = make(cgh);
    if (!has_interior) {
      cgh.parallel_for(size, [=](sycl::id<2> i) { cell(i[0], i[1], std::false_type{}); });
      return;
    }
    // Top row, bottom row, then the left and right ends of the rows between.
    cgh.parallel_for(sycl::range<1>(2 * cols + 2 * (rows - 2)), [=](sycl::id<1> b) {
      const std::size_t k = b[0];
      if (k < 2 * cols) {
        cell(k < cols ? 0 : rows - 1, k < cols ? k : k - cols, std::false_type{});
      } else {
        const std::size_t side = k - 2 * cols;
        cell(1 + side / 2, side % 2 == 0 ? 0 : cols - 1, std::false_type{});
      }
    });
  });
}

// The flat row-major cells behind a kernel accessor.
template <typename Accessor>
inline auto* cells_of(const Accessor& a) {
  return a.template get_multi_ptr<sycl::access::decorated::no>().get();
}

// A 2-D accessor's cells read through 32-bit offsets, which GCC's vectoriser
// can gather from (64-bit ones it cannot). For fields below 2^31 cells.
template <class Accessor>
struct NarrowCells {
  const float* cells;
  uint32_t width;
  sycl::range<2> range;
  explicit NarrowCells(const Accessor& a)
      : cells(cells_of(a)), width(static_cast<uint32_t>(a.get_range()[1])), range(a.get_range()) {}
  float operator[](const sycl::id<2>& i) const {
    return cells[static_cast<uint32_t>(i[0]) * width + static_cast<uint32_t>(i[1])];
  }
  sycl::range<2> get_range() const { return range; }
};

// The block around `i` of the field seen through a 2-D accessor.
template <typename Accessor>
inline Neighbourhood neighbourhood_at(const sycl::id<2>& i, const Accessor& h) {
  const auto range = h.get_range();
  return neighbourhood_at(cells_of(h), i[0], i[1], range[0], range[1]);
}

inline float orthogonal_sum(const Neighbourhood& n) { return ((n.L + n.U) + n.D) + n.R; }
inline float diagonal_sum(const Neighbourhood& n) { return ((n.UL + n.UR) + n.DL) + n.DR; }

inline float steepest_drop(const Neighbourhood& n) {
  const float C = n.C;
  const float diagonal = larger(larger(C - n.UL, C - n.UR), larger(C - n.DL, C - n.DR));
  const float orthogonal = larger(larger(C - n.U, C - n.L), larger(C - n.R, C - n.D));
  return larger(diagonal * 0.7071f, orthogonal);
}

// How the four corner terms of a Scharr sum are added:
//   paired         3 x ((UR + DR) - (UL + DL)): the two sides first;
//   left_to_right  3 x (((UR + DR) - UL) - DL): one term after another.
// (gy likewise with DL, DR against UL, UR.)
enum class ScharrCorners { paired, left_to_right };

template <ScharrCorners corners = ScharrCorners::paired>
inline sycl::vec<float, 2> scharr_sums(const Neighbourhood& n) {
  float corners_x, corners_y;
  if constexpr (corners == ScharrCorners::paired) {
    corners_x = (n.UR + n.DR) - (n.UL + n.DL);
    corners_y = (n.DL + n.DR) - (n.UL + n.UR);
  } else {
    corners_x = ((n.UR + n.DR) - n.UL) - n.DL;
    corners_y = ((n.DL + n.DR) - n.UL) - n.UR;
  }
  const float gx = 3.0f * corners_x + 10.0f * (n.R - n.L);
  const float gy = 3.0f * corners_y + 10.0f * (n.D - n.U);
  return sycl::vec<float, 2>(gx, gy);
}

}  // namespace kernel_math
