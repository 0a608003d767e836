// Separable box blur with a fractional radius: one half pass blurs every line
// of a field with a running sum, so the cost per sample does not depend on
// the radius.
//
//   fastblur_half_pass<true, true>   line L of src -> row L of dst
//   fastblur_half_pass<true, false>  line L of src -> column L of dst
//
// A row-wise pass followed by a transposing pass blurs the rows twice and
// leaves the field transposed, so the next two passes blur the other axis
// while still reading contiguous lines; four passes end in the input's
// orientation.
//
// Window of output p: weight 1 on samples p - r .. p + r and frac on p - r - 1
// and p + r + 1 (r = trunc(radius), frac = radius - r), samples beyond the
// ends repeating the first and last one; normalised by 1 / (2 radius + 1).
#pragma once

#include <sycl/sycl.hpp>

namespace blur::detail {

// One kernel of `lines` work items over src (lines x length, row-major);
// dst receives lines x length (KeepOrientation) or length x lines. Nothing is
// waited for: the queue's submission order sequences the passes. src and dst
// must be different fields; radius must not be negative.
template <bool AlongLines, bool KeepOrientation>
void fastblur_half_pass(sycl::queue& queue, const float* src, float* dst, int lines, int length,
                        float radius);

// Square field of size x size.
template <bool AlongLines, bool KeepOrientation>
void fastblur_half_pass(sycl::queue& queue, const float* src, float* dst, int size, float radius) {
  fastblur_half_pass<AlongLines, KeepOrientation>(queue, src, dst, size, size, radius);
}

extern template void fastblur_half_pass<true, true>(sycl::queue&, const float*, float*, int, int,
                                                    float);
extern template void fastblur_half_pass<true, false>(sycl::queue&, const float*, float*, int, int,
                                                     float);

}  // namespace blur::detail
