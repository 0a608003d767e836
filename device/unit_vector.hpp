// v / |v| for vectors of any magnitude, kept apart from kernel_math.hpp so
// that header stays free of SYCL for the plain benchmark loops.
#pragma once

#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

namespace kernel_math {

// The squared length summed left to right: runtimes' dot may sum in another
// order or fuse, which would change the last bit between backends.
template <int N>
inline float squared_length(sycl::vec<float, N> v) {
  float sum = v[0] * v[0];
  for (int i = 1; i < N; ++i) sum = sum + v[i] * v[i];
  return sum;
}

// ilogb of a finite nonzero magnitude from its bits: pocl's device compiler
// aborts ("Unsupported library call operation!") on the call sycl::ilogb
// lowers to.
inline int exponent_of(float magnitude) {
  const std::uint32_t bits = sycl::bit_cast<std::uint32_t>(magnitude);
  const int biased = static_cast<int>(bits >> 23);
  if (biased != 0) return biased - 127;
  // A subnormal is bits x 2^-149; bits (below 2^23) converts to float exactly.
  const std::uint32_t scaled = sycl::bit_cast<std::uint32_t>(static_cast<float>(bits));
  return static_cast<int>(scaled >> 23) - 127 - 149;
}

// 2^k, k in -149 .. 127 (subnormal below -126).
inline float power_of_two(int k) {
  return sycl::bit_cast<float>(k >= -126 ? static_cast<std::uint32_t>(k + 127) << 23
                                         : std::uint32_t{1} << (k + 149));
}

// x x 2^-e for e = exponent_of(a magnitude >= |x|), as ldexp gives it, in
// plain multiplies. Scaling down is one multiply (by a subnormal 2^-127 at
// most), rounded once; scaling up by up to 2^149 takes two factors, both
// products exact.
inline float scaled_down_by(float x, int e) {
  if (e > 0) return x * power_of_two(-e);
  const int half = -e / 2;
  return (x * power_of_two(half)) * power_of_two(-e - half);
}

// unit_vector's common case alone, for loops over many vectors that should
// vectorise: v / |v|, `plain` false where unit_vector takes its careful path.
template <int N>
inline sycl::vec<float, N> plain_unit_vector(sycl::vec<float, N> v, bool& plain) {
  const float squared = squared_length(v);
  plain = squared >= std::numeric_limits<float>::min() && squared <= std::numeric_limits<float>::max();
  return v / sycl::sqrt(squared);
}

// v / |v| without leaning on the runtime's normalize, whose handling of
// vectors near the ends of the float range differs between runtimes: a
// squared length that under- or overflows is avoided by first scaling by a
// power of two, which changes no bit of the result. A zero vector stays
// zero, a NaN element gives NaN everywhere, infinite elements give the unit
// vector of their signs.
template <int N>
inline sycl::vec<float, N> unit_vector(sycl::vec<float, N> v) {
  bool plain = false;
  const sycl::vec<float, N> u = plain_unit_vector(v, plain);
  if (plain) return u;
  float largest = 0.0f;
  bool any_nan = false, any_infinite = false;
  for (int i = 0; i < N; ++i) {
    const float a = sycl::fabs(v[i]);
    any_nan = any_nan || a != a;
    any_infinite = any_infinite || a == std::numeric_limits<float>::infinity();
    largest = a > largest ? a : largest;
  }
  if (any_nan) return sycl::vec<float, N>(std::numeric_limits<float>::quiet_NaN());
  if (largest == 0.0f) return v;
  const int exponent = exponent_of(largest);
  sycl::vec<float, N> scaled;
  for (int i = 0; i < N; ++i) {
    if (any_infinite) {
      scaled[i] = sycl::copysign(sycl::fabs(v[i]) == std::numeric_limits<float>::infinity() ? 1.0f : 0.0f, v[i]);
    } else {
      scaled[i] = scaled_down_by(v[i], exponent);
    }
  }
  return scaled / sycl::sqrt(squared_length(scaled));
}

}  // namespace kernel_math
