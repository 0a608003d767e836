// Small float helpers every node's kernels and drivers share.
//
//   larger(a, b), smaller(a, b)  max/min that answer like fmax/fmin (a NaN
//                                operand yields the other one) but inline
//                                into kernel bodies.
//   positive_part(x)             max(x, 0); NaN gives 0.
//   clamped_count<Int>(v)        a float count as an integer loop bound:
//                                NaN and v <= 0 give 0, v beyond Int's range
//                                gives Int's largest value, otherwise v
//                                truncated.
#pragma once

#include <limits>

namespace kernel_math {

// Written out rather than calling fmax/fmin: the library calls cost a tenth
// of a thermal step. Argument order matters only for signed zeros.
// Two selects in a row rather than nested: the vectoriser takes these.
inline float larger(float a, float b) {
  const float other = b != b ? a : b;
  return a > b ? a : other;
}
inline float smaller(float a, float b) {
  const float other = b != b ? a : b;
  return a < b ? a : other;
}
inline float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

template <typename Int>
inline Int clamped_count(float v) {
  if (!(v > 0.0f)) return 0;
  // The largest Int rounds up to a power of two in float; everything from
  // there on would overflow the conversion.
  constexpr float limit = static_cast<float>(std::numeric_limits<Int>::max());
  if (v >= limit) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace kernel_math
