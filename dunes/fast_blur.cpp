#include "dunes/fast_blur.hpp"

#include <cstddef>

namespace blur::detail {

namespace {

struct Window {
  int r;         // whole part of the radius
  float radius;
  float frac;    // weight of the two fringe samples
  float inner;   // 1 - frac: what a sample gains moving from the fringe inside
  float norm;    // 1 / (2 radius + 1)
};

// The window sum one position on: the two leaving samples (old fringe and
// old edge) out, the two entering ones (new edge and new fringe) in.
inline float advance(float sum, const Window& w, float leaving_fringe, float leaving_edge,
                     float entering_edge, float entering_fringe) {
  return sum - (w.frac * leaving_fringe + w.inner * leaving_edge) + w.inner * entering_edge +
         w.frac * entering_fringe;
}

// A line of at least 2r + 2 samples: the leading and trailing parts handle
// the repeated end samples, the middle part runs without clamps.
template <class Store>
inline void blur_long_line(const float* x, int n, const Window& w, Store&& store) {
  const int r = w.r;
  const float x0 = x[0];
  float leading = 0.0f;
  for (int k = 0; k < r; ++k) leading += x[k];
  float sum = (w.radius + 1.0f) * x0 + leading + w.frac * x[r];
  // Both samples leaving here are the clamped x0, whose weights add up to 1.
  for (int p = 0; p <= r; ++p) {
    sum = sum - x0 + w.inner * x[p + r] + w.frac * x[p + r + 1];
    store(p, sum * w.norm);
  }
  // p - r - 2 is -1 (the clamped x0) only at p = r + 1.
  const int middle_end = n - r - 1;
  for (int p = r + 1; p < middle_end; ++p) {
    sum = advance(sum, w, x[sycl::max(p - r - 2, 0)], x[p - r - 1], x[p + r], x[p + r + 1]);
    store(p, sum * w.norm);
  }
  const int last = n - 1;
  for (int p = sycl::max(middle_end, r + 1); p < n; ++p) {
    sum = advance(sum, w, x[sycl::max(p - r - 2, 0)], x[p - r - 1], x[sycl::min(p + r, last)],
                  x[sycl::min(p + r + 1, last)]);
    store(p, sum * w.norm);
  }
}

// A line shorter than the window needs: the same running sum with every
// sample index clamped, so nothing is read or written beyond the line.
template <class Store>
inline void blur_short_line(const float* x, int n, const Window& w, Store&& store) {
  const int r = w.r;
  const int last = n - 1;
  auto at = [&](int k) { return x[sycl::clamp(k, 0, last)]; };
  const float x0 = x[0];
  float leading = 0.0f;
  for (int k = 0; k < r; ++k) leading += at(k);
  float sum = (w.radius + 1.0f) * x0 + leading + w.frac * at(r);
  for (int p = 0; p < n; ++p) {
    if (p <= r)
      sum = sum - x0 + w.inner * at(p + r) + w.frac * at(p + r + 1);
    else
      sum = advance(sum, w, at(p - r - 2), at(p - r - 1), at(p + r), at(p + r + 1));
    store(p, sum * w.norm);
  }
}

}  // namespace

template <bool AlongLines, bool KeepOrientation>
void fastblur_half_pass(sycl::queue& queue, const float* src, float* dst, int lines, int length,
                        float radius) {
  // Column-wise walks would read strided memory; the transposing form takes
  // their place.
  static_assert(AlongLines, "only passes along the source lines exist");
  if (lines <= 0 || length <= 0) return;
  Window w;
  w.r = static_cast<int>(radius);
  w.radius = radius;
  w.frac = radius - static_cast<float>(w.r);
  w.inner = 1.0f - w.frac;
  w.norm = 1.0f / (radius + radius + 1.0f);
  const int n = length;
  const std::size_t line_count = static_cast<std::size_t>(lines);
  const bool long_lines = n >= 2 * w.r + 2;
  queue.parallel_for(sycl::range<1>(line_count), [=](sycl::id<1> id) {
    const std::size_t line = id[0];
    const float* x = src + line * static_cast<std::size_t>(n);
    auto store = [=](int p, float value) {
      if constexpr (KeepOrientation)
        dst[line * static_cast<std::size_t>(n) + static_cast<std::size_t>(p)] = value;
      else
        dst[static_cast<std::size_t>(p) * line_count + line] = value;
    };
    if (long_lines)
      blur_long_line(x, n, w, store);
    else
      blur_short_line(x, n, w, store);
  });
}

template void fastblur_half_pass<true, true>(sycl::queue&, const float*, float*, int, int, float);
template void fastblur_half_pass<true, false>(sycl::queue&, const float*, float*, int, int, float);

}  // namespace blur::detail
