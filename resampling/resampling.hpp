// Image resampling shared by every multi-level node.
//
// Images are row-major float arrays of size {rows, columns} (a sycl::range<2>,
// rows first). Positions handed to the taps are sycl::int2 (x = column,
// y = row); sizes handed to the pointer taps are sycl::int2 (columns, rows).
// The taps form flat indices in 32-bit arithmetic, so an image holds fewer
// than 2^31 cells.
//
// Host functions (they only submit work; nothing is waited for):
//   downsample_magic(in, queue) -> image
//   downsample_magic(out, in, queue)   2-D buffers: the 4x4 "magic" 2:1
//                                      reduction of in; a one-cell input is
//                                      passed down as a second handle on in,
//                                      a single row or column is refused.
//   downsample_magic(in) -> image
//   downsample_magic(out, in)          usm_ptr<float, 2>: same reduction on
//                                      in's queue; an empty in gives an empty
//                                      out, a one-cell in gives a 0x0 array.
//   upsample_box(in) -> image          usm_ptr<float, 2>: every cell repeated
//                                      as a 2x2 block.
//   downsample_box(out, in)            usm_ptr<float, 2>: mean of every 2x2
//   downsample_box(in) -> image        block; an odd last row/column is
//                                      dropped.
//   store_detail_band(queue, fine, coarse, detail)   2-D buffers
//   store_detail_band(fine, coarse, detail)          usm_ptr<float, 2>
//                                      the detail band of a pyramid level:
//                                      detail = fine - upsampled coarse, on
//                                      every cell of fine.
//
// Taps (inline, usable inside kernels):
//   downsample_value_magic(acc, p)           acc: any 2-D accessor of float
//   downsample_value_magic(ptr, p, size)     ptr: the input's floats
//   upsample_value_magic(acc, p)             acc: the half-size image
//   upsample_value_magic(ptr, p, size)       size: the half-size image's
//                                            (columns, rows)
// The upsampling tap keeps every read inside the half-size image, also for
// the last row/column of an odd full-size extent.
//
// A level kernel that stores a detail band or folds a coarse level back
// typically reads:
//   q.submit([&](sycl::handler& h) {
//     sycl::accessor coarse{coarse_buf, h, sycl::read_only};
//     ...
//     h.parallel_for(parent_size, [=](sycl::item<2> it) {
//       sycl::int2 p(int(it[1]), int(it[0]));
//       float up = resampling::upsample_value_magic(coarse, p);
//       ...
//     });
//   });
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "device/usm_ptr.hpp"

namespace resampling {

namespace detail {

// The 4x4 tap over any indexable image; read(x, y) returns the float at
// column x, row y. Summation order is fixed: rows y0..y3, columns x0..x3,
// starting from the corner, so every caller gets the same bits.
template <typename Read>
inline float magic_tap(Read read, int x, int y, int w, int h) {
  const int xs[4] = {sycl::max(2 * x - 1, 0), 2 * x, sycl::min(2 * x + 1, w - 1),
                     sycl::min(2 * x + 2, w - 1)};
  const int ys[4] = {sycl::max(2 * y - 1, 0), 2 * y, sycl::min(2 * y + 1, h - 1),
                     sycl::min(2 * y + 2, h - 1)};
  const float weight[4][4] = {{1.0f, 3.0f, 3.0f, 1.0f},
                              {3.0f, 9.0f, 9.0f, 3.0f},
                              {3.0f, 9.0f, 9.0f, 3.0f},
                              {1.0f, 3.0f, 3.0f, 1.0f}};
  float sum = read(xs[0], ys[0]);
  for (int j = 0; j < 4; ++j) {
    for (int i = (j == 0 ? 1 : 0); i < 4; ++i) {
      sum += weight[j][i] * read(xs[i], ys[j]);
    }
  }
  return sum * 0.015625f;
}

// The 9-3-3-1 tap. The centre is clamped like the neighbour: for an odd
// full-size extent the last row/column maps one past the coarse image.
template <typename Read>
inline float upsample_tap(Read read, int x, int y, int w, int h) {
  const int cx = sycl::clamp(x / 2, 0, w - 1);
  const int cy = sycl::clamp(y / 2, 0, h - 1);
  const int nx = sycl::clamp(x / 2 + ((x & 1) ? 1 : -1), 0, w - 1);
  const int ny = sycl::clamp(y / 2 + ((y & 1) ? 1 : -1), 0, h - 1);
  return (((9.0f * read(cx, cy) + 3.0f * read(nx, cy)) + 3.0f * read(cx, ny)) + read(nx, ny)) *
         0.0625f;
}

}  // namespace detail

// 4x4 tap for output cell p of the input seen through a 2-D accessor (any
// access mode); the input size is the accessor's range.
template <typename Accessor>
  requires requires(const Accessor& a) { a.get_range(); }
inline float downsample_value_magic(const Accessor& in, sycl::int2 p) {
  const auto r = in.get_range();
  return detail::magic_tap(
      [&](int x, int y) -> float {
        return in[sycl::id<2>(static_cast<size_t>(y), static_cast<size_t>(x))];
      },
      p.x(), p.y(), static_cast<int>(r[1]), static_cast<int>(r[0]));
}

// 4x4 tap on raw device memory; size = (columns, rows) of the input.
inline float downsample_value_magic(const float* in, sycl::int2 p, sycl::int2 size) {
  const int w = size.x();
  return detail::magic_tap([=](int x, int y) -> float { return in[y * w + x]; }, p.x(), p.y(), w,
                           size.y());
}

// Value of the half-size image (seen through a 2-D accessor) at cell p of the
// full-size image.
template <typename Accessor>
  requires requires(const Accessor& a) { a.get_range(); }
inline float upsample_value_magic(const Accessor& coarse, sycl::int2 p) {
  const auto r = coarse.get_range();
  return detail::upsample_tap(
      [&](int x, int y) -> float {
        return coarse[sycl::id<2>(static_cast<size_t>(y), static_cast<size_t>(x))];
      },
      p.x(), p.y(), static_cast<int>(r[1]), static_cast<int>(r[0]));
}

// Same tap on raw device memory; coarse_size = (columns, rows) of the
// half-size image.
inline float upsample_value_magic(const float* coarse, sycl::int2 p, sycl::int2 coarse_size) {
  const int w = coarse_size.x();
  return detail::upsample_tap([=](int x, int y) -> float { return coarse[y * w + x]; }, p.x(),
                              p.y(), w, coarse_size.y());
}

// Next coarser image of a buffer pyramid: {rows >> 1, columns >> 1}. A
// one-cell input (the placeholder of an absent optional array) is passed
// down as a second handle on the same buffer and no kernel runs. Any other
// input with fewer than two rows or columns would give an image of no cells:
// it is refused with errc::invalid before anything is made (out untouched).
sycl::buffer<float, 2> downsample_magic(sycl::buffer<float, 2>& in, sycl::queue& queue);
// The same into out, which may name the same handle as in.
void downsample_magic(sycl::buffer<float, 2>& out, sycl::buffer<float, 2>& in,
                      sycl::queue& queue);

// Next coarser image of a device-array pyramid, created on in's queue. An
// empty input (null data) comes back as a second handle on in; a one-cell
// input gives a 0 x 0 array.
usm_ptr<float, 2> downsample_magic(usm_ptr<float, 2>& in);
void downsample_magic(usm_ptr<float, 2>& out, usm_ptr<float, 2>& in);

// {2 rows, 2 columns} image on in's queue, every input cell repeated as a
// 2x2 block. An empty input comes back as a second handle on in.
usm_ptr<float, 2> upsample_box(usm_ptr<float, 2>& in);

// {rows >> 1, columns >> 1} image on in's queue, each cell the mean of a 2x2
// block: (((a + b) + c) + d) * 0.25; an odd last row or column is not read.
// An empty input comes back as a second handle on in.
void downsample_box(usm_ptr<float, 2>& out, usm_ptr<float, 2>& in);
usm_ptr<float, 2> downsample_box(usm_ptr<float, 2>& in);

// detail = fine - upsample_value_magic(coarse) over fine's range; coarse is
// the next coarser level of fine.
void store_detail_band(sycl::queue& queue, sycl::buffer<float, 2>& fine,
                       sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& detail);
// The same on fine's queue for device arrays.
void store_detail_band(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& coarse,
                       usm_ptr<float, 2>& detail);

}  // namespace resampling
