// Float coordinates to array indices for the pattern kernels.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

namespace patterns {

// trunc(v) clamped to [0, last]; NaN, infinities and huge values clamp
// instead of reaching an undefined float-to-int conversion.
inline std::int32_t clamped_index(float v, std::int32_t last) {
  const float t = sycl::trunc(v);
  if (!(t > 0.0f)) return 0;
  if (t >= static_cast<float>(last)) return last;
  return static_cast<std::int32_t>(t);
}

}  // namespace patterns
