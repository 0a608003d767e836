// Node rules that differ between the deliverables, fixed when the sources are
// compiled (the HIP build defines VANTOR_HIP_BUILD=1).
#pragma once

#ifndef VANTOR_HIP_BUILD
#define VANTOR_HIP_BUILD 0
#endif

// Whether a map value v (spawn or seed probability) accepts against the draw
// r. The two builds agree except for a NaN value: the oneAPI build rejects
// it, the HIP build accepts it.
constexpr bool map_value_accepts(float v, float r) {
#if VANTOR_HIP_BUILD
  return !(v <= r);
#else
  return v > r;
#endif
}
