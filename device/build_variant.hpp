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

// Hot kernels built once per x86-64 instruction set (our host runtime only;
// the CMake block that sets VANTOR_KERNEL_VARIANTS says which build does).
// VANTOR_KERNEL_VARIANT names the variant the current source is compiled as,
// VANTOR_FOR_EACH_KERNEL_VARIANT(X, ...) lists every variant built, baseline
// first, as X(variant, ...). Device compilers (AdaptiveCpp) build the kernels
// once, as x86_64.
#ifndef VANTOR_KERNEL_VARIANTS
#define VANTOR_KERNEL_VARIANTS 0
#endif
#ifndef VANTOR_KERNEL_VARIANT
#define VANTOR_KERNEL_VARIANT x86_64
#endif
#if VANTOR_KERNEL_VARIANTS
#define VANTOR_FOR_EACH_KERNEL_VARIANT(X, ...) \
  X(x86_64 __VA_OPT__(, ) __VA_ARGS__)         \
  X(x86_64_v3 __VA_OPT__(, ) __VA_ARGS__)      \
  X(x86_64_v4 __VA_OPT__(, ) __VA_ARGS__)
#else
#define VANTOR_FOR_EACH_KERNEL_VARIANT(X, ...) X(x86_64 __VA_OPT__(, ) __VA_ARGS__)
#endif
